/*
 * Carries one Job through a GTask: run_job fills in its result on a worker thread, then finish_job
 * passes that result to the reply back in the caller's context. The two never touch the Job at
 * once, so it needs no lock.
 */
#include "off-thread.h"

#include <gio/gio.h>

#include <optional>
#include <utility>

namespace tarnwick {
namespace {

struct Job {
  SlowWork work;
  Reply done;
  std::optional<Result<CommandResult>> result;
};

void run_job(GTask*, gpointer, gpointer data, GCancellable*) {
  auto* job = static_cast<Job*>(data);
  job->result.emplace(job->work());
}

void finish_job(GObject*, GAsyncResult* result, gpointer) {
  auto* job = static_cast<Job*>(g_task_get_task_data(G_TASK(result)));
  if (job->result) job->done(std::move(*job->result));
}

}  // namespace

void run_on_worker_thread(SlowWork work, Reply done) {
  auto* job = new Job{std::move(work), std::move(done), std::nullopt};
  GTask* task = g_task_new(nullptr, nullptr, finish_job, nullptr);
  // The task owns the Job and frees it with its last reference.
  g_task_set_task_data(task, job, [](gpointer data) { delete static_cast<Job*>(data); });
  g_task_run_in_thread(task, run_job);
  g_object_unref(task);
}

}  // namespace tarnwick
