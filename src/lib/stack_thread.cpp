/*
 * Runs a function on a new thread with a chosen stack size and waits for it. run_job fills a Job
 * that lives on the caller's stack; the join makes its result readable afterwards, and any
 * exception becomes a failed status.
 */
#include "lib/stack_thread.h"

#include <pthread.h>

#include <exception>
#include <string>

namespace orvanta {
namespace {

struct Job {
  const std::function<Status()>* f;
  Status result;
};

void* run_job(void* arg) {
  auto* job = static_cast<Job*>(arg);
  try {
    job->result = (*job->f)();
  } catch (const std::exception& e) {
    job->result = fail(e.what());
  } catch (...) {
    job->result = fail("the configuration thread failed");
  }
  return nullptr;
}

}  // namespace

Status run_on_stack(std::size_t stack_bytes, const std::function<Status()>& f) {
  // The size is given in whole MiB: a shift by 20 turns 8 << 20 bytes into 8.
  const std::string refused =
      "unable to create thread with " + std::to_string(stack_bytes >> 20) + "MiB stack";
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return fail(refused);
  const bool sized = pthread_attr_setstacksize(&attr, stack_bytes) == 0;
  Job job{&f, {}};
  pthread_t thread;
  const bool started = sized && pthread_create(&thread, &attr, run_job, &job) == 0;
  pthread_attr_destroy(&attr);
  if (!started) return fail(refused);
  if (pthread_join(thread, nullptr) != 0) return fail("the configuration thread was lost");
  return job.result;
}

}  // namespace orvanta
