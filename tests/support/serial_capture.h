// What the serial console puts on the line, for comparing with what a test
// captured from the fake UART: every line feed goes out as CR LF, and
// warnings and halts frame their message in blank lines.
#pragma once

#include <string>

namespace boot::test {

// `text` as the serial console sends it: CR before every LF.
std::string on_serial(const std::string& text);

// A message as print_warning sends it: two line feeds either side.
std::string warning_on_serial(const std::string& message);

// A message as halt_with_message sends it: the warning's frame, then the
// halt notice.
std::string halt_on_serial(const std::string& message);

}  // namespace boot::test
