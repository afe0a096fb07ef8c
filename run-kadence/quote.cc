#include "run-kadence/quote.h"
namespace kadence {
std::string Quote(std::string_view s) { return "\"" + std::string(s) + "\""; }  // TODO
}  // namespace kadence
