#pragma once

#include <QString>

#include <functional>
#include <memory>

class OrvelJob;
namespace Quenor {
class DavJobBase;
}

/*
 * The tool is synchronous: it starts one job at a time and spins an event
 * loop until the job's result. Jobs run with auto-deletion off so their
 * accessors stay readable afterwards; the caller owns them.
 */
namespace JobRunner {

// The bounds every job started here gets (DavJobBase::setMaximumItemSize(),
// setMaximumResponses()); unset, the library's defaults.
void setMaximumItemSize(qint64 bytes);
void setMaximumResponses(qint64 count);
// Gives them to `job`, for jobs started elsewhere (run() and start() do it).
void applyBounds(OrvelJob *job);

// Starts `job` and waits for its result (which may come inside start()).
// True when the job ended without error.
bool run(OrvelJob *job);

// Starts `job` and calls `done` once it ended, always from the event loop
// (never inside start()), so that several jobs can run side by side.
void start(OrvelJob *job, std::function<void()> done);

// Prints the job's error text and returns the exit status for it:
// ExitConflict for a 412, ExitFailure otherwise.
// With --json, also prints {"error", "errorNumber", "responseCode",
// "conflict"} on stdout.
int fail(const Quenor::DavJobBase *job, const QString &context = QString());

} // namespace JobRunner

template<typename J> struct JobDeleter
{
    void operator()(J *job) const;
};

template<typename J> using JobPtr = std::unique_ptr<J, JobDeleter<J>>;

void deleteFinishedJob(OrvelJob *job);

template<typename J> void JobDeleter<J>::operator()(J *job) const
{
    deleteFinishedJob(job);
}

template<typename J, typename... Args> JobPtr<J> makeJob(Args &&...args)
{
    return JobPtr<J>(new J(std::forward<Args>(args)...));
}
