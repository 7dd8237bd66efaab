// Whether a PE32+ image carries an Authenticode signature: its certificate
// table (the security data directory) holds a PKCS#7 WIN_CERTIFICATE. The
// signature is found, not verified: the firmware judges it against db.
#pragma once

#include <cstdint>
#include <string>

struct PeSignature {
  enum class Kind { Signed, Unsigned, NotAnImage, Unreadable } Verdict;
  std::string Detail;  // what was found, for the message
  uint64_t CertificateBytes = 0;
};

PeSignature ReadPeSignature(const std::string &Path);
