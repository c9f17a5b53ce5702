// A credential file's content made a key: the key is the content less one
// trailing line break, never empty and free of control bytes; anything
// else is refused with the file named.

#include <cstddef>
#include <cstdint>
#include <string>

#include "check.h"
#include "platform/secret.h"
#include "utils/credentials.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view content = fuzzText(data, size);
  platform::SecretText text(content);
  auto ok = utils::keyFromCredentialText(text, "/run/credentials/x/secret-key");
  std::string_view key = text.view();
  if (ok) {
    FUZZ_CHECK(!key.empty(), "an empty key");
    FUZZ_CHECK(content.substr(0, key.size()) == key, "the key is not the content's start");
    std::string_view rest = content.substr(key.size());
    FUZZ_CHECK(rest.empty() || rest == "\n" || rest == "\r\n" || rest == "\r", "more than a line break dropped");
    for (char c : key) FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f, "a control byte in the key");
  } else {
    const std::string& why = ok.error().message();
    FUZZ_CHECK(why.find("/run/credentials/x/secret-key") != std::string::npos, why);
    // Refused only for a reason: nothing left, or a control byte.
    bool control = false;
    for (char c : key) control = control || static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
    FUZZ_CHECK(key.empty() || control, why);
  }
  return 0;
}
