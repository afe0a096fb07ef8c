// The process-wide diagnostic logger: standard error with a date, or the local system log.
#ifndef KADENCE_RUN_KADENCE_LOG_H_
#define KADENCE_RUN_KADENCE_LOG_H_

#include <ctime>
#include <string>
#include <string_view>

namespace kadence {

/// Writes one message: a line feed is added unless it ends with one.
void LogMessage(std::string_view message);

/// Turns the logger to the first system-log socket that connects; stays on standard error when
/// none does. argv0 gives the tag (its base name); null means the process had no argument 0.
void logToSyslog(const char* argv0);

/// The tag taken from argument 0: base name after trailing "/" are dropped; "" gives ".",
/// all slashes give "/", null gives "kadence".
std::string syslogTag(const char* argv0);
/// "<5>Mmm dd hh:mm:ss TAG[PID]: line" with exactly one trailing line feed.
std::string syslogRecord(const std::tm& local, std::string_view tag, int pid,
                         std::string_view line);
/// "YYYY/MM/DD hh:mm:ss message" with exactly one trailing line feed.
std::string stderrLine(const std::tm& local, std::string_view message);

}  // namespace kadence

#endif  // KADENCE_RUN_KADENCE_LOG_H_
