// The text of an operating-system error, as every part of the project reports one.
#pragma once

#include <string>

namespace tidemark {

// "No such file or directory (os error 2)": the system's text and the error number.
std::string os_error_text(int err);

}  // namespace tidemark
