#include "memdb/scram.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(ScramConversation, ClientFirstMessages) {
  std::optional<memdb::ScramCredential> cred =
      memdb::MakeScramCredential(memdb::ScramMechanism::kSha256, "mongo", "pw");
  ASSERT_TRUE(cred);
  struct Case {
    const char* message;
    bool accepted;
  } cases[] = {
      {"n,,n=mongo,r=abc", true},
      {"y,,n=mongo,r=abc", true},              // client could bind but thinks we cannot
      {"n,a=mongo,n=mongo,r=abc", true},       // authorization identity is the user
      {"p=tls-unique,,n=mongo,r=abc", false},  // channel binding is not offered
      {"n,a=root,n=mongo,r=abc", false},       // acting as another user
      {"n,,n=other,r=abc", false},             // unknown user
      {"n,,n=mon=2Cgo,r=abc", false},          // escapes decode to "mon,go"
      {"n,,n=mon=41go,r=abc", false},          // not an escape saslname allows
      {"n,,n=mongo", false},                   // no nonce
      {"n,,n=mongo,r=", false},                // empty nonce
      {"n,,n=mongo,r=a\x01"
       "b",
       false},                              // unprintable nonce
      {"n,,m=ext,n=mongo,r=abc", false},    // mandatory extension
      {"n,,n=mongo,r=abc,x=extra", false},  // trailing attribute
      {"", false},
      {"n,", false},
  };
  for (const Case& c : cases) {
    memdb::ScramConversation conversation(*cred);
    memdb::ScramConversation::Step step = conversation.Start(c.message);
    EXPECT_EQ(step.ok, c.accepted) << c.message;
    if (step.ok) {
      EXPECT_EQ(step.payload.rfind("r=abc", 0), 0u) << step.payload;
      // Once started, a second start is out of order.
      EXPECT_FALSE(conversation.Start(c.message).ok);
    }
    EXPECT_FALSE(conversation.authenticated());
  }
}

TEST(ScramConversation, ClientFinalOutOfOrderOrMalformed) {
  std::optional<memdb::ScramCredential> cred =
      memdb::MakeScramCredential(memdb::ScramMechanism::kSha1, "mongo", "pw");
  ASSERT_TRUE(cred);
  memdb::ScramConversation early(*cred);
  EXPECT_FALSE(early.Finish("c=biws,r=abc,p=AAAA").ok) << "final before first";

  for (const char* final_message : {"", "c=biws", "c=biws,r=abc", "c=biws,p=AAAA",
                                    "c=!!!!,r=abc,p=AAAA", "r=abc,c=biws,p=AAAA"}) {
    memdb::ScramConversation conversation(*cred);
    ASSERT_TRUE(conversation.Start("n,,n=mongo,r=abc").ok);
    EXPECT_FALSE(conversation.Finish(final_message).ok) << final_message;
    EXPECT_FALSE(conversation.authenticated());
  }
}

TEST(ScramCredential, SaltsDifferAndSaslPrepRefusals) {
  auto a = memdb::MakeScramCredential(memdb::ScramMechanism::kSha256, "mongo", "pw");
  auto b = memdb::MakeScramCredential(memdb::ScramMechanism::kSha256, "mongo", "pw");
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->salt, b->salt);
  EXPECT_NE(a->stored_key, b->stored_key);
  // A control character is prohibited by SASLprep: no SCRAM-SHA-256 credential.
  EXPECT_FALSE(memdb::MakeScramCredential(memdb::ScramMechanism::kSha256, "mongo", "p\x07w"));
  EXPECT_TRUE(memdb::MakeScramCredential(memdb::ScramMechanism::kSha1, "mongo", "p\x07w"));
  EXPECT_EQ(memdb::SaslPrep("I\xC2\xADX"), "IX");    // soft hyphen maps to nothing
  EXPECT_EQ(memdb::SaslPrep("\xE2\x85\xA8"), "IX");  // U+2168 normalises (NFKC)
  EXPECT_EQ(memdb::SaslPrep("a\xC2\xA0"
                            "b"),
            "a b");  // non-ASCII space maps to space
}

TEST(Base64, RoundTripAndRejects) {
  for (const std::string& s :
       std::vector<std::string>{"", "f", "fo", "foo", "foob", std::string("\0\xff", 2)}) {
    EXPECT_EQ(memdb::Base64Decode(memdb::Base64Encode(s)), s);
  }
  EXPECT_FALSE(memdb::Base64Decode("abc"));
  EXPECT_FALSE(memdb::Base64Decode("ab!d"));
}

}  // namespace
