// Server side of SCRAM (RFC 5802, RFC 7677) for one user, in both of the variants
// MongoDB clients speak: SCRAM-SHA-1 over the hex MD5 of "user:mongo:password", and
// SCRAM-SHA-256 over the SASLprep'd password.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace memdb {

enum class ScramMechanism { kSha1, kSha256 };

// "SCRAM-SHA-1" / "SCRAM-SHA-256" to the mechanism; nullopt for anything else.
std::optional<ScramMechanism> ParseMechanism(std::string_view name);

// What the server keeps for a user: never the password itself.
struct ScramCredential {
  ScramMechanism mechanism = ScramMechanism::kSha256;
  std::string user;
  std::string salt;  // raw bytes
  int iterations = 0;
  std::vector<uint8_t> stored_key;
  std::vector<uint8_t> server_key;
};

// Derives a credential with a fresh random salt. Fails when the password cannot be
// prepared (SASLprep refuses it) for SCRAM-SHA-256.
std::optional<ScramCredential> MakeScramCredential(ScramMechanism mechanism, std::string_view user,
                                                   std::string_view password);

// RFC 4013 SASLprep of a UTF-8 string; nullopt when the profile prohibits it.
std::optional<std::string> SaslPrep(std::string_view text);

// One authentication exchange. Feed the client's messages in order; each step
// answers the server's message, or fails (the exchange is then over).
class ScramConversation {
 public:
  explicit ScramConversation(const ScramCredential& credential) : cred_(credential) {}

  struct Step {
    bool ok = false;
    std::string payload;
  };

  // client-first-message -> server-first-message.
  Step Start(std::string_view client_first);
  // client-final-message -> server-final-message ("v=..."); ok only for a valid proof.
  Step Finish(std::string_view client_final);

  bool authenticated() const { return state_ == State::kDone; }

 private:
  enum class State { kInitial, kStarted, kDone, kFailed };
  Step Fail();

  const ScramCredential& cred_;
  State state_ = State::kInitial;
  std::string nonce_;
  std::string client_first_bare_;
  std::string server_first_;
  std::string gs2_header_;
};

std::string Base64Encode(std::string_view bytes);
std::optional<std::string> Base64Decode(std::string_view text);

}  // namespace memdb
