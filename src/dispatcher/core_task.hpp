#pragma once
// The dispatcher's core task: the single owner of the reader. It serves the
// request queue one request at a time, uploads queued sync templates while
// no request waits, and gives up after five transport failures in a row.

#include <cstdint>
#include <memory>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "dispatcher/handle.hpp"
#include "dispatcher/state.hpp"
#include "driver/transport.hpp"
#include "resolver/resolver.hpp"
#include "status/status_board.hpp"
#include "storage/enrollment_storage.hpp"
#include "support/task.hpp"
#include "template_store/shared_template_store.hpp"
#include "trail/access_trail.hpp"

namespace whorlnode::dispatcher {

struct DispatcherConfig {
  std::shared_ptr<storage::EnrollmentStorage> storage;
  std::shared_ptr<resolver::Resolver> resolver;                       // optional
  std::shared_ptr<template_store::SharedTemplateStore> template_store; // optional
  std::shared_ptr<trail::AccessTrail> trail = nullptr;                // optional
  bool reconcile_on_startup = true;
  // The start-up reconcile also compares the slots whose records cache no
  // template with the store. Needed when the templates feed starts at the
  // store's current position (no checkpoint of this reader yet): a change
  // made before then reaches this reader through nothing else.
  bool check_uncached_on_startup = false;
  std::uint8_t silent_retry_budget = 2;
  DispatcherTiming timing;
  std::shared_ptr<status::StatusBoard> status = nullptr;  // optional: the dispatcher keeps its own
};

struct SpawnedDispatcher {
  DispatcherHandle handle;
  support::TaskCompletion<DispatcherOutcome> completion;
};

// Creates the request queue (32) and the event channel (64) and starts the
// core task on `executor`. The task begins once the caller yields to the
// event loop, so a subscription made right away sees DeviceConnected.
SpawnedDispatcher spawn_dispatcher(asio::any_io_executor executor, driver::SerialTransport transport,
                                   DispatcherConfig config);

// The core task itself, for callers that build the channels themselves.
asio::awaitable<DispatcherOutcome> run_core_task(DispatcherState state, RequestReceiver requests);

// The transport-error rule, applied to the result of every handled request
// and every upload step: an I/O failure or time-out adds one (with its WARN
// line), anything else resets the count.
void note_transport_result(DispatcherState& state, bool transport_failure, bool in_sync);

}  // namespace whorlnode::dispatcher
