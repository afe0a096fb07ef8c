#include "run-kadence/log.h"
#include <unistd.h>
namespace kadence {
void LogMessage(std::string_view m) { (void)!::write(2, m.data(), m.size()); (void)!::write(2, "\n", 1); }
void logToSyslog(const char*) {}
std::string syslogTag(const char*) { return "kadence"; }
std::string syslogRecord(const std::tm&, std::string_view, int, std::string_view) { return ""; }
std::string stderrLine(const std::tm&, std::string_view) { return ""; }
}  // namespace kadence
