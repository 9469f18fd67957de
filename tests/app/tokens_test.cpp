// The token file's parser, the Authorization header and the queue scopes a token carries
// into the writes by task id.
#include "app/auth/tokens.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/capture.h"
#include "support/sha256.h"

namespace leaseq::auth {
namespace {

using test::Sha256Hex;

// The file stores the SHA-256 of a token in hex, so the sample lines are built from these two,
// while lookups pass the plain text such as "token-a".
const std::string kA = Sha256Hex("token-a");
const std::string kB = Sha256Hex("token-b");

TEST(TokenFile, MalformedLinesAreNamedWithTheirNumber) {
  struct Case {
    std::string text, error;
  } cases[] = {
      {"# c\n\n" + kA + " put", "line 3: expected \"SHA256HEX RIGHTS QUEUES\", found 2 fields"},
      {kA + " put mail extra", "line 1: expected \"SHA256HEX RIGHTS QUEUES\", found 4 fields"},
      {"token-a put mail",
       "line 1: the first field is not the SHA-256 of a token in lowercase hex (64 digits 0-9 "
       "a-f)"},
      {"A" + kA.substr(1) + " put mail",
       "line 1: the first field is not the SHA-256 of a token in lowercase hex (64 digits 0-9 "
       "a-f)"},
      {kA + "0 put mail",
       "line 1: the first field is not the SHA-256 of a token in lowercase hex (64 digits 0-9 "
       "a-f)"},
      {kA + " push mail", "line 1: unknown right \"push\" (expected put, work, admin or metrics)"},
      {kA + " Put mail", "line 1: unknown right \"Put\" (expected put, work, admin or metrics)"},
      {kA + " put,,work mail",
       "line 1: an empty right in \"put,,work\" (expected put, work, admin or metrics)"},
      {kA + " put mail,", "line 1: an empty queue (write \"\" for the queue with the empty name)"},
      {kA + " put a%2",
       "line 1: queue \"a%2\" holds a \"%\" that is not followed by two hexadecimal digits"},
      {kA + " put a%zz*",
       "line 1: queue \"a%zz*\" holds a \"%\" that is not followed by two hexadecimal digits"},
      {kA + " put a%ff",
       "line 1: queue \"a%ff\" is no queue name (valid UTF-8 of at most 900 bytes)"},
      {kA + " put " + std::string(901, 'q'),
       "line 1: queue \"" + std::string(901, 'q') +
           "\" is no queue name (valid UTF-8 of at most 900 bytes)"},
      {kA + " put mail\r\n" + kB + " work",
       "line 2: expected \"SHA256HEX RIGHTS QUEUES\", found 2 fields"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // A new set for each case, so that nothing parsed earlier can affect the result.
    TokenSet set;
    const Status parsed = TokenSet::Parse(c.text, &set);
    EXPECT_TRUE(parsed.IsInvalidArgument()) << parsed.ToString();
    EXPECT_EQ(parsed.message(), c.error);
    // The hash field may hold a token written there by mistake: never quoted.
    EXPECT_EQ(parsed.message().find("token-a"), std::string::npos);
  }
}

// One token may have several lines, and their grants add up by right: a queue given on the admin
// line does not become open to put, nor the other way round.
TEST(TokenFile, GrantsByRightAndQueue) {
  // The first three lines (a comment, an empty one and one of blanks) are skipped. The next has
  // leading spaces, a tab and repeated spaces between fields, and a CRLF end, none of which may
  // end up in a right or a queue name.
  const std::string text =
      "# comment\n"
      "\n"
      "   \t\n"
      "  " +
      kA + "\tput,work   mail,jobs-*\r\n" + kA + " admin \"\",%2A,a%2Cb,%25*\n" + kB +
      " metrics,put *\n";
  TokenSet set;
  const Status parsed = TokenSet::Parse(text, &set);
  ASSERT_TRUE(parsed.ok()) << parsed.ToString();
  const Grants* a = set.Find("token-a");
  const Grants* b = set.Find("token-b");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(set.Find("token-c"), nullptr);
  EXPECT_EQ(set.Find(""), nullptr);
  EXPECT_EQ(set.Find(kA), nullptr);  // the hash is no token

  // What the queue patterns mean: "jobs-*" is a prefix that covers "jobs-" itself and "jobs-1" but
  // not "jobs". The pair of quotes is the empty name. "%2A" is a literal star, so it allows the
  // queue "*" but not "*x". "a%2Cb" is the single name "a,b", and "%25*" is the prefix "%", which
  // covers both "%" and "%25".
  struct Case {
    const Grants* who;
    Right right;
    std::string queue;
    bool allowed;
  } cases[] = {
      {a, Right::kPut, "mail", true},    {a, Right::kPut, "mail2", false},
      {a, Right::kPut, "jobs-", true},   {a, Right::kWork, "jobs-1", true},
      {a, Right::kWork, "jobs", false},  {a, Right::kPut, "", false},
      {a, Right::kAdmin, "", true},      {a, Right::kAdmin, "*", true},
      {a, Right::kAdmin, "*x", false},   {a, Right::kAdmin, "a,b", true},
      {a, Right::kAdmin, "%", true},     {a, Right::kAdmin, "%25", true},
      {a, Right::kAdmin, "mail", false}, {a, Right::kMetrics, "mail", false},
      {b, Right::kMetrics, "", true},    {b, Right::kPut, "anything", true},
      {b, Right::kWork, "mail", false},
  };
  for (const Case& c : cases) {
    // Grants have no name of their own, so the trace tells the token by comparing pointers and
    // prints the right as its number.
    SCOPED_TRACE((c.who == a ? "a " : "b ") + std::to_string(static_cast<int>(c.right)) + " " +
                 c.queue);
    EXPECT_EQ(c.who->Of(c.right).Allows(c.queue), c.allowed);
  }
  // A lone "*" sets the all flag of the rights on its line, and a right that no line gives leaves
  // it unset.
  EXPECT_FALSE(a->Of(Right::kMetrics).all);
  EXPECT_TRUE(b->Of(Right::kPut).all);
}

// A file with only a comment is valid, not an error: it parses, and then no token is found.
TEST(TokenFile, EmptyFileGrantsNothing) {
  TokenSet set;
  const Status parsed = TokenSet::Parse("# nobody yet\n", &set);
  ASSERT_TRUE(parsed.ok()) << parsed.ToString();
  EXPECT_EQ(set.Find("token-a"), nullptr);
}

// The scheme matches in either case and needs at least one space after it, where a tab does not
// count. "=" may stand only at the end of a token that has other characters before it, so "a=b"
// and "==" are refused.
TEST(Authorization, OnlyABearerTokenIsTaken) {
  struct Case {
    std::string header;
    std::optional<std::string> token;
  } cases[] = {
      {"Bearer abc", "abc"},
      {"bearer abc", "abc"},
      {"BEARER   a-b.c_d~e+f/g==", "a-b.c_d~e+f/g=="},
      {"Bearer", std::nullopt},
      {"Bearer ", std::nullopt},
      {"Bearerabc", std::nullopt},
      {"Bearer\tabc", std::nullopt},
      {"Basic YTpi", std::nullopt},
      {"Bearer a b", std::nullopt},
      {"Bearer a=b", std::nullopt},
      {"Bearer ==", std::nullopt},
      {"Bearer a,", std::nullopt},
      {std::string("Bearer a\0b", 10), std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    // The result is a view, so it is copied into a string here to compare it with the optional
    // string of the table. The case with a NUL is built with its length, 10, because a plain
    // literal would end at the NUL and turn into the valid "Bearer a".
    const std::optional<std::string_view> got = BearerToken(c.header);
    EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, c.token);
  }
}

// The end of a prefix's range: every name with the prefix is below it, and so is no name
// without it that sorts after the prefix.
TEST(QueueScope, PrefixEndIsTheLeastStringPastThePrefix) {
  // The last character is raised to the next code point: "-" is 0x2D and "." is 0x2E, so "jobs-"
  // ends at "jobs.". The step is by code point and not by byte, so 0x7F becomes the two bytes of
  // U+0080 and the result stays valid UTF-8. When the last character is U+10FFFF it is dropped and
  // the one before it is raised, "ab" plus U+10FFFF giving "ac"; with nothing left to raise the
  // end is empty.
  struct Case {
    std::string prefix, end;
  } cases[] = {
      {"a", "b"},
      {"jobs-", "jobs."},
      {"a\x7f", "a\xc2\x80"},
      {"\xc3\xa9", "\xc3\xaa"},                // é -> ê
      {"x\xed\x9f\xbf", "x\xee\x80\x80"},      // U+D7FF -> U+E000, past the surrogates
      {"x\xef\xbf\xbf", "x\xf0\x90\x80\x80"},  // U+FFFF -> U+10000
      {"ab\xf4\x8f\xbf\xbf", "ac"},            // U+10FFFF cannot be raised: dropped
      {"\xf4\x8f\xbf\xbf", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    EXPECT_EQ(PrefixEnd(c.prefix), c.end);
  }
}

// The names a scope covers as ranges of the server's order, sorted by their start: a name
// alone, a prefix up to its end (open above without one), everything for all.
TEST(QueueScope, RangesCoverItsNamesInOrder) {
  // Writes the ranges in interval notation so that a whole list compares as one string: "]" for an
  // end that is included, ")" for one that is not, and ".." where there is no end.
  auto text = [](const std::vector<NameRange>& ranges) {
    std::string out;
    for (const NameRange& r : ranges) {
      out += "[" + r.lo + "," + (r.hi ? *r.hi : "..") + (r.hi_included ? "]" : ")");
    }
    return out;
  };
  QueueScope none = QueueScope::None(), mixed = QueueScope::None();
  // The names are set out of order to show the sorting. Prefix "a" ends before "b", so the exact
  // name "b" keeps a range of its own, [b,b]. The U+10FFFF prefix has no end and its range stays
  // open.
  mixed.exact = {"mail", "b"};
  mixed.prefixes = {"jobs-", "\xf4\x8f\xbf\xbf", "a"};
  EXPECT_EQ(text(QueueScope::All().Ranges()), "[,..)");
  EXPECT_EQ(text(none.Ranges()), "");
  EXPECT_EQ(text(mixed.Ranges()), "[a,b)[b,b][jobs-,jobs.)[mail,mail][\xf4\x8f\xbf\xbf,..)");
}

// Two different scopes must never share a key. The same text as a name and as a prefix must
// differ, and so must the two names "a" and "b" from the one name "a\nb", which simply joining
// names with newlines would confuse.
TEST(QueueScope, KeysTellScopesApart) {
  QueueScope a = QueueScope::None(), b = QueueScope::None(), c = QueueScope::None();
  a.exact = {"ab"};
  b.prefixes = {"ab"};
  c.exact = {"a", "b"};
  QueueScope d = QueueScope::None();
  d.exact = {"a\nb"};
  const std::vector<std::string> keys = {
      QueueScope::All().Key(), QueueScope::None().Key(), a.Key(), b.Key(), c.Key(), d.Key()};
  // Compares each pair once: 6 keys make 15 pairs.
  for (size_t i = 0; i < keys.size(); ++i) {
    for (size_t j = i + 1; j < keys.size(); ++j) EXPECT_NE(keys[i], keys[j]) << i << " " << j;
  }
  EXPECT_TRUE(QueueScope::All().Allows(""));
  EXPECT_FALSE(QueueScope::None().Allows(""));
}

// Reloads while every thread looks tokens up: each lookup sees one whole set, the old or
// the new, and a token in both is never refused.
TEST(TokensConcurrent, ReloadsWhileLookingUp) {
  // The process id keeps test processes that run at the same time off each other's file.
  const std::string path =
      ::testing::TempDir() + "leaseq-tokens-reload-" + std::to_string(::getpid());
  // Both versions of the file hold token-a, so it must be found at every moment. Only with_b holds
  // token-b, so that one may come and go.
  const std::string both = kA + " put mail\n";
  const std::string with_b = both + kB + " work mail\n";
  // The temporary stream is closed at the end of the statement, so the text is on disk before Load
  // reads it.
  std::ofstream(path) << with_b;
  std::unique_ptr<Tokens> tokens;
  const Status loaded = Tokens::Load(path, &tokens);
  ASSERT_TRUE(loaded.ok()) << loaded.ToString();
  ASSERT_NE(tokens, nullptr);
  std::atomic<bool> stop{false};
  // Threads count failures here instead of asserting. A missing token-b is fine, but one that is
  // found without its work right on "mail" would mean a set seen half built.
  std::atomic<int> refused_a{0}, wrong_b{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      while (!stop) {
        // One reference serves both lookups, so the set behind it has to stay readable even if a
        // reload replaces it in between.
        const TokenSet& set = tokens->Current();
        const Grants* a = set.Find("token-a");
        if (a == nullptr || !a->Of(Right::kPut).Allows("mail")) ++refused_a;
        const Grants* b = set.Find("token-b");
        if (b != nullptr && !b->Of(Right::kWork).Allows("mail")) ++wrong_b;
      }
    });
  }
  {
    test::QuietStderr quiet;  // a line each reload
    for (int i = 0; i < 200; ++i) {
      // The new text goes to a side file that is then renamed over the real one, so a reload reads
      // one whole version and never a partly written file. The last round, i = 199, is odd and
      // writes with_b, which the final check for token-b relies on.
      std::ofstream(path + ".new") << (i % 2 ? with_b : both);
      std::rename((path + ".new").c_str(), path.c_str());
      tokens->Reload();
    }
  }
  // The readers loop until this is set, so it has to come before the joins.
  stop = true;
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(refused_a.load(), 0);
  EXPECT_EQ(wrong_b.load(), 0);
  // The last file (with token-b) is the one in use.
  EXPECT_NE(tokens->Current().Find("token-b"), nullptr);
  std::remove(path.c_str());
}

// A status of -1 is left when the command could not be started. Otherwise it is the raw value from
// pclose, which needs WEXITSTATUS to give the exit code.
struct Ran {
  std::string out;
  int status = -1;
};

// The arguments pass through a shell, so a caller must quote a "*" to keep it from being expanded.
// Standard error is merged into the output, which lets the tests check error messages as well.
Ran RunTokenCommand(const std::string& args) {
  Ran run;
  FILE* p = popen((std::string(LEASEQ_TOKEN_BINARY_PATH) + " " + args + " 2>&1").c_str(), "r");
  if (p == nullptr) return run;
  char buf[512];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) run.out.append(buf, n);
  run.status = pclose(p);
  return run;
}

// leaseq-token: a fresh token of 256 bits in base64url, and a line of the file that the
// parser takes and that grants exactly that token.
TEST(TokenCommand, PrintsAFreshTokenAndItsLine) {
  // Collects the tokens of all runs; the insert at the end of the loop fails if one repeats.
  std::set<std::string> seen;
  for (int i = 0; i < 3; ++i) {
    const Ran run = RunTokenCommand("put,work 'mail,jobs-*'");
    ASSERT_EQ(run.status, 0) << run.out;
    const size_t nl = run.out.find('\n');
    ASSERT_NE(nl, std::string::npos);
    const std::string token = run.out.substr(0, nl);
    // 256 bits at 6 bits a character take 42.7 characters, hence 43 without padding.
    EXPECT_EQ(token.size(), 43u);
    EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                      "0123456789-_"),
              std::string::npos);
    // The token must also pass the header's own grammar and come back unchanged.
    EXPECT_EQ(BearerToken("Bearer " + token), token);
    // Everything after the first newline, so the comparison also fails if anything is printed
    // after the file line.
    const std::string line = run.out.substr(nl + 1);
    EXPECT_EQ(line, Sha256Hex(token) + " put,work mail,jobs-*\n");
    TokenSet set;
    const Status parsed = TokenSet::Parse(line, &set);
    ASSERT_TRUE(parsed.ok()) << parsed.ToString();
    ASSERT_NE(set.Find(token), nullptr);
    EXPECT_TRUE(set.Find(token)->Of(Right::kWork).Allows("jobs-1"));
    EXPECT_TRUE(seen.insert(token).second);
  }
  // Without arguments the command still succeeds and leaves the words RIGHTS QUEUES in the line to
  // be filled in.
  const Ran bare = RunTokenCommand("");
  EXPECT_EQ(bare.status, 0);
  EXPECT_NE(bare.out.find(" RIGHTS QUEUES\n"), std::string::npos) << bare.out;
  // A bad right gives exit code 2 and the parser's reason without a line number, since no file is
  // being read.
  const Ran bad = RunTokenCommand("push mail");
  EXPECT_EQ(WEXITSTATUS(bad.status), 2);
  EXPECT_EQ(bad.out,
            "not a line of LEASEQ_TOKENS_FILE: unknown right \"push\" (expected put, work, admin "
            "or metrics)\n");
}

}  // namespace
}  // namespace leaseq::auth
