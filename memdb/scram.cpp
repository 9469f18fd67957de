/*
 * Derives SCRAM credentials from a password and checks a client's proof against them, using
 * OpenSSL for the cryptography and ICU for SASLprep. MakeScramCredential() salts and stretches the
 * password once and keeps just the keys derived from it. A ScramConversation then goes through
 * Start() and Finish() in that order; Start() stores the exact texts exchanged, because Finish()
 * has to sign the same bytes as the client did. Any failed step leaves the conversation in a state
 * from which neither call succeeds.
 */
#include "memdb/scram.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <unicode/usprep.h>
#include <unicode/ustring.h>

#include <memory>

namespace memdb {
namespace {

// Iteration counts a MongoDB 5.0 server uses by default.
constexpr int kSha1Iterations = 10000;
constexpr int kSha256Iterations = 15000;
// 24 bytes are a multiple of three, so their Base64 form is 32 characters without padding.
constexpr int kNonceBytes = 24;

const EVP_MD* Digest(ScramMechanism m) {
  return m == ScramMechanism::kSha1 ? EVP_sha1() : EVP_sha256();
}

std::vector<uint8_t> Hmac(ScramMechanism m, const std::vector<uint8_t>& key,
                          std::string_view data) {
  // The buffer starts at the largest digest OpenSSL can produce and is then cut to the length
  // reported: 20 bytes for SHA-1, 32 for SHA-256.
  std::vector<uint8_t> out(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  HMAC(Digest(m), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data(), &len);
  out.resize(len);
  return out;
}

std::vector<uint8_t> Hash(const EVP_MD* md, const void* data, size_t len) {
  std::vector<uint8_t> out(EVP_MAX_MD_SIZE);
  unsigned int out_len = 0;
  EVP_Digest(data, len, out.data(), &out_len, md, nullptr);
  out.resize(out_len);
  return out;
}

std::string Hex(const std::vector<uint8_t>& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    abort();  // no entropy: nothing safe to do
  }
  return out;
}

// saslname: "=2C" stands for ',' and "=3D" for '='; any other '=' is malformed.
std::optional<std::string> DecodeSaslName(std::string_view in) {
  std::string out;
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == ',') return std::nullopt;
    if (in[i] != '=') {
      out.push_back(in[i]);
      continue;
    }
    // Near the end of the input this may be shorter than two characters; "=2" at the end then
    // matches neither escape and is refused.
    std::string_view esc = in.substr(i + 1, 2);
    if (esc == "2C") {
      out.push_back(',');
    } else if (esc == "3D") {
      out.push_back('=');
    } else {
      return std::nullopt;
    }
    // Skips the two escape characters; the loop's own increment skips the '='.
    i += 2;
  }
  return out;
}

// Splits "a=..,b=.." into its values, requiring exactly the given attribute letters.
std::optional<std::vector<std::string_view>> Attributes(std::string_view text,
                                                        std::string_view letters) {
  std::vector<std::string_view> values;
  size_t start = 0;
  while (true) {
    size_t comma = text.find(',', start);
    std::string_view part = text.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    // The number of values found so far tells which letter must come next. With letters "nr",
    // "n=mongo,r=abc" gives {"mongo", "abc"}, while "r=abc,n=mongo", a third attribute or a
    // trailing comma gives nullopt. The values are views into `text` and must not outlive it.
    size_t i = values.size();
    if (i >= letters.size() || part.size() < 2 || part[0] != letters[i] || part[1] != '=') {
      return std::nullopt;
    }
    values.push_back(part.substr(2));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (values.size() != letters.size()) return std::nullopt;
  return values;
}

bool PrintableNonce(std::string_view nonce) {
  if (nonce.empty()) return false;
  for (char c : nonce) {
    // Where char is signed, bytes from 0x80 up are negative and fail the first test; where it is
    // unsigned they fail the second. The comma is excluded because it separates attributes.
    if (c < 0x21 || c > 0x7e || c == ',') return false;
  }
  return true;
}

}  // namespace

std::optional<ScramMechanism> ParseMechanism(std::string_view name) {
  if (name == "SCRAM-SHA-1") return ScramMechanism::kSha1;
  if (name == "SCRAM-SHA-256") return ScramMechanism::kSha256;
  return std::nullopt;
}

std::optional<std::string> SaslPrep(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UStringPrepProfile, decltype(&usprep_close)> profile(
      usprep_openByType(USPREP_RFC4013_SASLPREP, &status), &usprep_close);
  if (U_FAILURE(status)) return std::nullopt;

  int32_t wide_len = 0;
  // A first call without a buffer just measures. ICU reports U_BUFFER_OVERFLOW_ERROR for that,
  // which is expected here, and `status` must be cleared afterwards because ICU functions do
  // nothing when handed a failure.
  u_strFromUTF8(nullptr, 0, &wide_len, text.data(), static_cast<int32_t>(text.size()), &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::nullopt;
  status = U_ZERO_ERROR;
  std::u16string wide(static_cast<size_t>(wide_len), u'\0');
  u_strFromUTF8(wide.data(), wide_len, nullptr, text.data(), static_cast<int32_t>(text.size()),
                &status);
  if (U_FAILURE(status)) return std::nullopt;

  // Preparation can lengthen the text, since normalization may expand a character. A result that
  // does not fit even here makes the call fail, and so gives nullopt rather than a truncated
  // string.
  std::u16string prepared(wide.size() * 4 + 16, u'\0');
  int32_t prepared_len =
      usprep_prepare(profile.get(), wide.data(), static_cast<int32_t>(wide.size()), prepared.data(),
                     static_cast<int32_t>(prepared.size()), USPREP_DEFAULT, nullptr, &status);
  if (U_FAILURE(status)) return std::nullopt;

  int32_t out_len = 0;
  u_strToUTF8(nullptr, 0, &out_len, prepared.data(), prepared_len, &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::nullopt;
  status = U_ZERO_ERROR;
  std::string out(static_cast<size_t>(out_len), '\0');
  u_strToUTF8(out.data(), out_len, nullptr, prepared.data(), prepared_len, &status);
  if (U_FAILURE(status)) return std::nullopt;
  return out;
}

std::optional<ScramCredential> MakeScramCredential(ScramMechanism mechanism, std::string_view user,
                                                   std::string_view password) {
  std::string secret;
  if (mechanism == ScramMechanism::kSha1) {
    // The SHA-1 variant feeds the 32 hex digits of this MD5 into PBKDF2, not the password, and
    // applies no SASLprep. That is why it cannot fail on an unusual password.
    std::string digest_input = std::string(user) + ":mongo:" + std::string(password);
    secret = Hex(Hash(EVP_md5(), digest_input.data(), digest_input.size()));
  } else {
    std::optional<std::string> prepared = SaslPrep(password);
    if (!prepared) return std::nullopt;
    secret = std::move(*prepared);
  }

  ScramCredential cred;
  cred.mechanism = mechanism;
  cred.user = std::string(user);
  const bool sha1 = mechanism == ScramMechanism::kSha1;
  cred.salt = RandomBytes(sha1 ? 16 : 28);
  cred.iterations = sha1 ? kSha1Iterations : kSha256Iterations;

  const EVP_MD* md = Digest(mechanism);
  // PBKDF2 is asked for exactly one digest's length, as SCRAM defines the salted password.
  std::vector<uint8_t> salted(EVP_MD_get_size(md));
  PKCS5_PBKDF2_HMAC(secret.data(), static_cast<int>(secret.size()),
                    reinterpret_cast<const unsigned char*>(cred.salt.data()),
                    static_cast<int>(cred.salt.size()), cred.iterations, md,
                    static_cast<int>(salted.size()), salted.data());
  // PBKDF2 was the last reader of `secret`. OPENSSL_cleanse is used because the compiler may drop
  // a plain memset on memory that is not read again.
  OPENSSL_cleanse(secret.data(), secret.size());
  std::vector<uint8_t> client_key = Hmac(mechanism, salted, "Client Key");
  // The stored key is a hash of the client key, so a proof can be checked against it without
  // keeping the client key itself.
  cred.stored_key = Hash(md, client_key.data(), client_key.size());
  cred.server_key = Hmac(mechanism, salted, "Server Key");
  OPENSSL_cleanse(salted.data(), salted.size());
  return cred;
}

ScramConversation::Step ScramConversation::Fail() {
  state_ = State::kFailed;
  return Step{};
}

// Takes apart a message such as "n,,n=mongo,r=abc": the header is "n,,", the rest "n=mongo,r=abc".
// An authorization name between the two commas is optional but has to be the credential's user.
// Works once per conversation; a second call fails it.
ScramConversation::Step ScramConversation::Start(std::string_view client_first) {
  if (state_ != State::kInitial) return Fail();
  // gs2-header: channel binding is not offered, so only "n" or "y" may stand first.
  if (client_first.size() < 3 || (client_first[0] != 'n' && client_first[0] != 'y') ||
      client_first[1] != ',') {
    return Fail();
  }
  size_t authz_end = client_first.find(',', 2);
  if (authz_end == std::string_view::npos) return Fail();
  std::string_view authzid = client_first.substr(2, authz_end - 2);
  if (!authzid.empty()) {
    if (authzid.substr(0, 2) != "a=") return Fail();
    std::optional<std::string> name = DecodeSaslName(authzid.substr(2));
    if (!name || *name != cred_.user) return Fail();
  }
  // Kept with both commas, because the client repeats exactly this text in Base64 in its final
  // message: "n,," comes back as "c=biws".
  gs2_header_ = std::string(client_first.substr(0, authz_end + 1));
  client_first_bare_ = std::string(client_first.substr(authz_end + 1));

  auto attrs = Attributes(client_first_bare_, "nr");
  if (!attrs) return Fail();
  std::optional<std::string> user = DecodeSaslName((*attrs)[0]);
  if (!user || *user != cred_.user || !PrintableNonce((*attrs)[1])) return Fail();

  // The client's part comes first and the server's random part follows, so an earlier exchange's
  // final message does not match this one.
  nonce_ = std::string((*attrs)[1]) + Base64Encode(RandomBytes(kNonceBytes));
  server_first_ =
      "r=" + nonce_ + ",s=" + Base64Encode(cred_.salt) + ",i=" + std::to_string(cred_.iterations);
  state_ = State::kStarted;
  return Step{true, server_first_};
}

// Verifies the proof without knowing the password. The client sends its key XORed with a signature
// over the whole exchange; the server computes the same signature from the stored key, undoes the
// XOR and compares the hash of the result with the stored key.
ScramConversation::Step ScramConversation::Finish(std::string_view client_final) {
  if (state_ != State::kStarted) return Fail();
  size_t proof_at = client_final.rfind(",p=");
  if (proof_at == std::string_view::npos) return Fail();
  // The signed text is everything before ",p=", byte for byte as received, since the proof cannot
  // cover itself.
  std::string_view without_proof = client_final.substr(0, proof_at);
  auto attrs = Attributes(without_proof, "cr");
  if (!attrs) return Fail();
  std::optional<std::string> binding = Base64Decode((*attrs)[0]);
  if (!binding || *binding != gs2_header_ || (*attrs)[1] != nonce_) return Fail();
  std::optional<std::string> proof = Base64Decode(client_final.substr(proof_at + 3));
  // Both the stored key and the signature are one digest long, so this check also keeps the loop
  // below within the proof.
  if (!proof || proof->size() != cred_.stored_key.size()) return Fail();

  std::string auth_message =
      client_first_bare_ + "," + server_first_ + "," + std::string(without_proof);
  std::vector<uint8_t> signature = Hmac(cred_.mechanism, cred_.stored_key, auth_message);
  std::vector<uint8_t> client_key(signature.size());
  for (size_t i = 0; i < signature.size(); ++i) {
    client_key[i] = static_cast<uint8_t>((*proof)[i]) ^ signature[i];
  }
  std::vector<uint8_t> stored = Hash(Digest(cred_.mechanism), client_key.data(), client_key.size());
  // CRYPTO_memcmp takes the same time wherever the first difference lies, so timing does not tell
  // how much of the key matched.
  if (stored.size() != cred_.stored_key.size() ||
      CRYPTO_memcmp(stored.data(), cred_.stored_key.data(), stored.size()) != 0) {
    return Fail();
  }
  // Lets the client check in turn that the server holds the server key for this user.
  std::vector<uint8_t> server_signature = Hmac(cred_.mechanism, cred_.server_key, auth_message);
  state_ = State::kDone;
  return Step{true,
              "v=" + Base64Encode(std::string(server_signature.begin(), server_signature.end()))};
}

std::string Base64Encode(std::string_view bytes) {
  // EVP_EncodeBlock also writes a NUL, hence the extra byte, which the resize removes. Four input
  // bytes need 4 * 2 + 1 = 9 bytes of room and leave 8 characters.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::optional<std::string> Base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as data.
  size_t pad = 0;
  // For "TWE=", the decoder reports 3 bytes; one padding character makes that the 2 bytes of "Ma".
  if (!text.empty() && text.back() == '=') ++pad;
  if (text.size() > 1 && text[text.size() - 2] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

}  // namespace memdb
