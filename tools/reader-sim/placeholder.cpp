// Replaced by the simulator sources.
namespace whorlnode::reader_sim {}
