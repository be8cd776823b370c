#include <cstdio>

#include "support/log.hpp"

int main() {
  whorlnode::log::init_from_env();
  WLOG_ERROR("corva_whorlnode", "fatal error", {"error", "start-up is not wired yet"});
  return 1;
}
