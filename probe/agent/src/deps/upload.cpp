/*
 * Sends one batch of lines to the sink on a worker thread, whose answer comes back through the
 * returned receiver.
 */
#include "tolvaran/agent/deps/upload.hpp"

#include <memory>
#include <utility>

#include "tolvaran/agent/deps/deps.hpp"

namespace tolvaran::agent {

UploadAnswer upload_worker(Sink& sink, const identity::Identity& identity, const UploadJob& job) {
  return sink.ingest(identity, job.device_id, job.agent_version, job.probe_config_version, job.can_update,
                     job.dashboard_token_hash, job.lines);
}

Receiver<UploadAnswer> SinkJobs::upload(std::shared_ptr<Sink> sink, identity::Identity identity, UploadJob job) {
  // Sink, identity and job move into the worker, which can thus outlast the caller.
  return start<UploadAnswer>(SinkJob::upload, [sink = std::move(sink), identity = std::move(identity),
                                               job = std::move(job)]() { return upload_worker(*sink, identity, job); });
}

}  // namespace tolvaran::agent
