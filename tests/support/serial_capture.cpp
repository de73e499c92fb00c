/*
 * Builds expected serial text in layers: the halt text extends the warning text, whose line feeds
 * are converted once, so each "\n\n" becomes CR LF CR LF.
 */
#include "tests/support/serial_capture.h"

namespace boot::test {

std::string on_serial(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

std::string warning_on_serial(const std::string& message) { return on_serial("\n\n" + message + "\n\n"); }

std::string halt_on_serial(const std::string& message) { return warning_on_serial(message) + " -- System halted"; }

}  // namespace boot::test
