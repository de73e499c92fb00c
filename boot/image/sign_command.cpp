// make_image keygen and make_image sign: a test key and certificate made by
// openssl, and an image signed by sbsign and checked by sbverify. The
// cryptography is theirs; this file checks what it is given and says what
// went wrong.
#include <sys/stat.h>

#include <cstdio>

#include "boot/image/build_support.h"
#include "boot/image/image_reader.h"
#include "boot/image/tool_run.h"
#include "boot/image/commands.h"

namespace boot::image {

const char keygen_synopsis[] =
    "make_image keygen --output DIR [--subject TEXT] [--days N]";
const char keygen_description[] =
    "Makes a test signing key and its self-signed certificate with openssl\n"
    "(RSA 2048, SHA-256): DIR/signing.key (PEM, no passphrase) and\n"
    "DIR/signing.crt (PEM). --subject is the certificate's subject name\n"
    "(default \"/CN=Zelno test signing key\"), --days its lifetime (default\n"
    "3650). For tests and your own machines: keep the key private.\n";

const char sign_synopsis[] =
    "make_image sign --key KEY --cert CERT --image IN --output OUT";
const char sign_description[] =
    "Signs the image IN for Secure Boot with sbsign (KEY: the PEM private\n"
    "key, CERT: its PEM certificate) into OUT, then checks OUT with\n"
    "sbverify against CERT. IN must be an unsigned boot image.\n";

namespace {

bool is_directory(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_file(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

int run_keygen(const command_arguments& args) {
  args.allow_only({"output", "subject", "days"});
  const std::string dir = args.get("output");
  const std::string subject = args.find("subject").value_or("/CN=Zelno test signing key");
  const std::string days = args.find("days").value_or("3650");
  if (days.empty() || days.find_first_not_of("0123456789") != std::string::npos)
    fail("keygen: --days takes a number of days, not '" + days + "'");
  if (!is_directory(dir) && mkdir(dir.c_str(), 0700) != 0) fail("keygen: cannot create the folder " + dir);
  const std::string key = dir + "/signing.key";
  const std::string cert = dir + "/signing.crt";
  if (is_file(key) || is_file(cert)) fail("keygen: " + dir + " already holds signing.key or signing.crt");
  run_tool_checked({"openssl", "req", "-new", "-x509", "-newkey", "rsa:2048", "-sha256", "-nodes", "-days", days,
                    "-subj", subject, "-keyout", key, "-out", cert},
                   "openssl", "keygen");
  std::printf("key=%s\ncert=%s\n", key.c_str(), cert.c_str());
  return 0;
}

int run_sign(const command_arguments& args) {
  args.allow_only({"key", "cert", "image", "output"});
  const std::string key = args.get("key");
  const std::string cert = args.get("cert");
  const std::string in = args.get("image");
  const std::string out = args.get("output");
  for (const std::string& f : {key, cert, in})
    if (!is_file(f)) fail("sign: " + f + ": no such file");
  const image_reading image = read_image(in);
  if (image.certificates.size != 0)
    fail("sign: " + in + " is signed already; sign the unsigned image");
  if (out == in) fail("sign: --output must differ from --image");
  run_tool_checked({"sbsign", "--key", key, "--cert", cert, "--output", out, in}, "sbsigntool", "sign");
  const tool_result check = run_tool({"sbverify", "--cert", cert, out}, "sbsigntool");
  if (check.status != 0) {
    std::remove(out.c_str());
    fail("sign: sbverify does not accept " + out + " against " + cert +
         " (does the key belong to the certificate?):\n" + check.output);
  }
  std::printf("signed=%s\n", out.c_str());
  return 0;
}

}  // namespace boot::image
