/*
 * Turns a command line into HTTP requests to the service, and its replies into output and an exit
 * status. Run picks a Command from a static table, ParseArgs and then Settle fill one Context, and
 * the command's runner reads it, so no runner may start before Settle has succeeded. A runner
 * checks its own options, builds a JSON body, sends it and hands the reply to Failure or to a
 * printer. Answers go to standard output and messages to standard error, so a script can parse the
 * former while a person reads the latter.
 */
#include "ctl/cli.h"

#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <string_view>

#include "bson/owned.h"
#include "ctl/client.h"
#include "ctl/put_check.h"
#include "ctl/table.h"
#include "version.h"

namespace leaseq::ctl {

namespace json = boost::json;

namespace {

// One row of an option table. ParseArgs, FindOption and the help text all work from these rows, so
// an option added to a table is parsed and described with no further code; only its runner has to
// read it.
struct Option {
  std::string_view name;  // long form, without "--"
  char letter;            // short form, or 0
  bool value;             // takes a value
  std::string_view help;
};

// Given to every command.
constexpr Option kGlobal[] = {
    {"url", 0, true,
     "the service, http[s]://HOST[:PORT][/PREFIX] (LEASEQ_URL; http://localhost:1239)"},
    {"token", 0, true,
     "sent as Authorization: Bearer (LEASEQ_TOKEN; seen by ps: prefer the others)"},
    {"token-file", 0, true, "a file holding the token"},
    {"cacert", 0, true, "https: PEM file of the CAs to trust (LEASEQ_CACERT; the system's)"},
    {"cert", 0, true, "https: PEM file of a client certificate chain (LEASEQ_CERT)"},
    {"key", 0, true, "https: PEM file of its private key (LEASEQ_KEY)"},
    {"queue", 'q', true, "the queue (the header queue; the empty-named queue when absent)"},
    {"output", 'o', true, "json (the service's answer as it is, the default) or table"},
    {"timeout", 0, true, "seconds to wait for an answer, beyond a take's --wait (30)"},
    {"help", 'h', false, "this help"},
};

// Declared ahead because Runner takes a Context while Context points back at a Command, which
// holds a Runner.
struct Context;
using Runner = int (*)(Context&);

// A row of the command table. The string_views do not own their text, so they must point at
// something that outlives the table, as string literals do.
struct Command {
  std::string_view name;
  std::string_view args;  // the positional arguments, for the usage line
  std::string_view summary;
  // FindOption looks through kGlobal first, so a name or letter used there can never reach a
  // command's own option.
  std::vector<Option> options;
  Runner run;
};

// The state of one invocation. ParseArgs writes positional and values, Settle derives the
// remaining settings from values and the environment, and the runners then read it.
struct Context {
  // Null until Run has matched a command name; Say and UsageError allow for that, ParseArgs does
  // not.
  const Command* command = nullptr;
  std::vector<std::string> positional;
  // The transparent comparator lets Has and Get look up a string_view without building a string.
  std::map<std::string, std::string, std::less<>> values;  // long name -> value ("" for flags)
  Url url;
  TlsFiles tls;
  std::string token;
  bool table = false;
  std::chrono::milliseconds timeout{30000};

  bool Has(std::string_view name) const { return values.find(name) != values.end(); }
  // An absent option and one given an empty value both yield "". Callers that must tell them apart
  // ask Has first.
  std::string Get(std::string_view name) const {
    auto it = values.find(name);
    return it == values.end() ? std::string() : it->second;
  }
};

void Say(const Context& c, const std::string& line) {
  std::cerr << "leaseqctl: " << (c.command ? std::string(c.command->name) + ": " : "") << line
            << "\n";
}

// Returns the exit status so that a runner can report and leave in one statement. Helpers that
// return a bool or an optional drop it, and their caller returns kUsage instead.
int UsageError(const Context& c, const std::string& line) {
  Say(c, line);
  std::cerr << "  (leaseqctl " << (c.command ? std::string(c.command->name) + " " : "")
            << "--help says more)\n";
  return kUsage;
}

// A whole decimal integer of int64_t, nothing around it.
std::optional<int64_t> Integer(std::string_view text) {
  int64_t v = 0;
  // from_chars skips no blanks and takes no "+", and reports overflow through ec. For "5s" it
  // reads 5 but stops at the "s", so the comparison with the end of the text refuses it.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// Checks the form only. Both letter cases pass, and the id is sent on as typed.
bool TaskId(std::string_view text) {
  return text.size() == kIdHexDigits &&
         text.find_first_not_of("0123456789abcdefABCDEF") == text.npos;
}

// Gives the text as a JSON string with its quotes, fit to splice into a body built by hand.
// Messages use it too, so control characters in an argument show as escapes.
std::string Quote(std::string_view s) { return json::serialize(json::value(json::string(s))); }

// ---- talking to the service ----

// The token, and a request for a short reason with a 400 or 500 (a leaseq that does not
// know the header ignores it).
void AddCommonHeaders(const Context& c, Request& r) {
  if (!c.token.empty()) r.headers.emplace_back("Authorization", "Bearer " + c.token);
  r.headers.emplace_back("error-reasons", "1");
}

// The reason a refusal or failure came with: ": <error> (<detail>)", or "".
std::string Reason(const Reply& r) {
  // Parsing with an error code keeps a body that is not JSON, such as a proxy's HTML page, from
  // throwing: it merely yields no reason.
  json::error_code ec;
  const json::value v = json::parse(r.body, ec);
  const json::value* error = ec || !v.is_object() ? nullptr : v.get_object().if_contains("error");
  if (error == nullptr || !error->is_string()) return "";
  std::string out = ": " + std::string(error->get_string());
  const json::value* detail = v.get_object().if_contains("detail");
  if (detail != nullptr && detail->is_string())
    out += " (" + std::string(detail->get_string()) + ")";
  // This text ends up on a terminal, so line breaks, ESC and other control bytes become "?" and
  // the message stays on one line. The cast matters where char is signed: without it the bytes of
  // UTF-8 letters would be negative and be replaced as well.
  for (char& ch : out) {
    if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) ch = '?';
  }
  return out;
}

// The common way to make a request. Commands that name a task by its id and attempt, and the
// listing of queues, pass false for with_queue, so a --queue given to them is not sent.
Reply Send(const Context& c, std::string_view path, std::string body, bool with_queue = true,
           std::chrono::milliseconds extra = {}) {
  Request r;
  r.path = path;
  r.body = std::move(body);
  r.timeout = c.timeout + extra;
  // Tests presence, not content: --queue "" still sends the header, with an empty value.
  if (with_queue && c.Has("queue")) r.headers.emplace_back("queue", c.Get("queue"));
  AddCommonHeaders(c, r);
  return Call(c.url, r, c.tls);
}

// Maps an answer that is not a success to its exit status, after saying what it means.
int Failure(const Context& c, const Reply& r) {
  // Status 0 stands for no HTTP answer at all; the reason is then in r.error rather than in a
  // body.
  if (r.status == 0) {
    Say(c, std::string(r.error.message()) +
               " (is leaseq running there? --url or LEASEQ_URL names another)");
    return kFailed;
  }
  const std::string status = "the service answered " + std::to_string(r.status);
  // The statuses with a meaning of their own come before the general 4xx test below, which would
  // otherwise catch them. 409 also needs its own exit status, so that a worker can tell a lost
  // lease from a bad request.
  if (r.status == 409) {
    Say(c, status +
               ": the lease is no longer yours (the task was taken again after the "
               "lease ran out, or moved to the dead tasks)");
    return kLeaseLost;
  }
  if (r.status == 401 || r.status == 403) {
    Say(c, status + ": the token is missing, unknown or lacks the right for this queue");
    return kRefused;
  }
  if (r.status == 404) {
    Say(c, status + ": no such endpoint (is the leaseq at " + c.url.host_header +
               " an older version, or is that another service?)");
    return kRefused;
  }
  // The service's own reason wins; the general wording is only for a reply from which Reason gets
  // nothing.
  if (r.status >= 400 && r.status < 500) {
    const std::string reason = Reason(r);
    Say(c, status + (reason.empty() ? ": it refused the request (a body it cannot decode, an "
                                      "invalid queue name or header)"
                                    : reason));
    return kRefused;
  }
  // Whatever is neither 2xx nor 4xx ends here, so an unexpected 3xx counts as a failure just as a
  // 5xx does.
  Say(c, status + (r.status == 500 ? ": the database failed, refused or could not be reached; "
                                     "leaseq's standard error may say more"
                                   : Reason(r)));
  return kFailed;
}

bool Succeeded(const Reply& r) { return r.status >= 200 && r.status < 300; }

// On failure the message has already been printed; the caller only has to return kFailed.
std::optional<json::value> ParseAnswer(const Context& c, const Reply& r) {
  json::error_code ec;
  json::value v = json::parse(r.body, ec);
  if (ec) {
    Say(c, "the service's answer is not JSON: " + ec.message());
    return std::nullopt;
  }
  return v;
}

// ---- the commands ----

// The answer of a command that answers JSON: the body as the service sent it, or a table.
int ShowJson(const Context& c, const Reply& r, void (*table)(const json::value&)) {
  if (!Succeeded(r)) return Failure(c, r);
  // The JSON form is passed through without being parsed, so number formatting and member order
  // stay exactly as sent. Only the table form needs a valid document.
  if (!c.table) {
    std::cout << r.body << "\n";
    return kOk;
  }
  std::optional<json::value> v = ParseAnswer(c, r);
  if (!v) return kFailed;
  table(*v);
  return kOk;
}

// For commands whose success has no content to show. In JSON mode they print nothing, and the exit
// status alone tells the result.
int Accepted(const Context& c, const Reply& r) {
  if (!Succeeded(r)) return Failure(c, r);
  if (c.table) std::cout << "accepted\n";
  return kOk;
}

std::optional<std::string> ReadAll(std::istream& in) {
  // The stream buffer iterators keep blanks and line breaks, which >> would skip. The extra
  // parentheses around the first argument stop the line from being read as a function declaration.
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return s;
}

// A put's answer: with a key (or Prefer: return=id) the service says the id and whether it
// stored the task; else nothing, as ever.
void AddedTable(const json::value& v) {
  // PrintItems prints an array of rows, so the single answer is wrapped as an array of one.
  json::array rows;
  rows.push_back(v);
  const json::value items(std::move(rows));
  PrintItems(&items, {"id", "created"});
}

// The body comes from one of three places: the argument, standard input or the options. All three
// then pass through the same check before anything is sent.
int RunPut(Context& c) {
  // --strict is left out of this list because it does not shape the body and may go with any
  // source.
  const bool from_options = c.Has("payload") || c.Has("seconds") || c.Has("after") ||
                            c.Has("max-attempts") || c.Has("task-key") || c.Has("key-ttl");
  std::string body;
  if (!c.positional.empty()) {
    if (from_options) return UsageError(c, "give a body or --payload and its options, not both");
    if (c.positional[0] == "-") {
      std::optional<std::string> in = ReadAll(std::cin);
      if (!in) return UsageError(c, "cannot read the body from standard input");
      body = *in;
    } else {
      body = c.positional[0];
    }
  } else if (from_options) {
    // With options but no --payload, the task carries a JSON null.
    std::string payload = c.Has("payload") ? c.Get("payload") : "null";
    // The payload goes in as raw text and is validated further down, still before the request is
    // sent.
    body = "{\"payload\":" + payload;
    if (c.Has("seconds")) {
      std::optional<int64_t> s = Integer(c.Get("seconds"));
      if (!s) return UsageError(c, "--seconds takes a whole number of seconds");
      // Writing the parsed number back, rather than the text, keeps the body valid JSON: "007" is
      // accepted and goes out as 7, since JSON allows no leading zeros.
      body += ",\"seconds_to_execute\":" + std::to_string(*s);
    }
    if (c.Has("after")) {
      // The service makes a task available one second plus `delay` nanoseconds after the put.
      std::optional<int64_t> s = Integer(c.Get("after"));
      // The upper bound is 9223372036 seconds, which keeps the multiplication by 1'000'000'000
      // below within int64_t.
      if (!s || *s < 0 || *s > INT64_MAX / 1'000'000'000) {
        return UsageError(c, "--after takes a whole number of seconds, 0 or more");
      }
      // One second is taken off for the one the service adds: --after 10 sends 9000000000, --after
      // 1 sends 0, and --after 0 sends -1000000000 to cancel it.
      body += ",\"delay\":" + std::to_string((*s - 1) * 1'000'000'000);
    }
    if (c.Has("max-attempts")) {
      std::optional<int64_t> n = Integer(c.Get("max-attempts"));
      if (!n || *n <= 0) return UsageError(c, "--max-attempts takes a whole number above 0");
      body += ",\"max_attempts\":" + std::to_string(*n);
    }
    // --key names the client certificate's key.
    if (c.Has("task-key")) body += ",\"key\":" + Quote(c.Get("task-key"));
    if (c.Has("key-ttl")) {
      std::optional<int64_t> n = Integer(c.Get("key-ttl"));
      // A key's lifetime means nothing without a key, so the option alone is refused rather than
      // sent.
      if (!n || *n < 0 || !c.Has("task-key")) {
        return UsageError(c, "--key-ttl takes whole seconds, 0 or more, beside --task-key");
      }
      body += ",\"key_ttl_seconds\":" + std::to_string(*n);
    }
    body += "}";
    // The payload is sent as written (its numbers keep every digit); it only has to be JSON.
    json::error_code ec;
    // Parsing the payload on its own also refuses text that would only be valid once spliced in:
    // {},"x":1 would add a member to the body, but here it fails for what follows the first value.
    const json::value p = json::parse(payload, ec);
    // Null has to pass beside objects, because it is the default when --payload is absent.
    if (ec || !(p.is_object() || p.is_null())) {
      return UsageError(c, "--payload takes a JSON object");
    }
  } else {
    return UsageError(c, "give a body, - to read it from standard input, or --payload");
  }
  // An error stops the put with a usage status. Warnings are printed and the put goes on, unless
  // --strict turns them into a refusal.
  const PutCheck check = CheckPutBody(body);
  if (!check.error.ok()) return UsageError(c, std::string(check.error.message()));
  for (const std::string& w : check.warnings) Say(c, "warning: " + w);
  if (c.Has("strict") && !check.warnings.empty()) {
    Say(c, "not sent (--strict)");
    return kUsage;
  }
  const Reply r = Send(c, "/api/v1/put", body);
  // Only a success with a body has something to show. An empty success and every failure go to
  // Accepted, which sorts them out.
  if (Succeeded(r) && !r.body.empty()) return ShowJson(c, r, AddedTable);
  return Accepted(c, r);
}

void TaskTable(const json::value& v) {
  const json::value* task = Member(v, "task");
  json::array rows;
  // A null or missing task leaves the array empty, so the table has no rows rather than one blank
  // row.
  if (task != nullptr && !task->is_null()) rows.push_back(*task);
  const json::value items(std::move(rows));
  PrintItems(&items, {"id", "attempt", "payload"});
}

// Builds its request itself instead of calling Send, since it adds a wait header and must look
// into the answer to choose between kOk and kNothing.
int RunTake(Context& c) {
  int64_t wait = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  if (c.Has("wait")) {
    std::optional<int64_t> w = Integer(c.Get("wait"));
    if (!w || *w < 1 || *w > 60) return UsageError(c, "--wait takes whole seconds from 1 to 60");
    wait = *w;
  }
  Request r;
  // The service may hold the request for the whole wait, so that time is added to the client's
  // limit: --wait 20 with the default timeout allows 50 seconds. Without it a long wait could end
  // as a failure.
  r.timeout = c.timeout + std::chrono::seconds(wait);
  if (c.Has("queue")) r.headers.emplace_back("queue", c.Get("queue"));
  if (wait > 0) r.headers.emplace_back("wait", std::to_string(wait));
  AddCommonHeaders(c, r);
  // The presence of --max selects the batch endpoint, even for --max 1. The answer then holds a
  // "tasks" array instead of a single "task".
  bool batch = c.Has("max");
  if (batch) {
    std::optional<int64_t> m = Integer(c.Get("max"));
    if (!m || *m < 1 || *m > 1000) return UsageError(c, "--max takes a number from 1 to 1000");
    r.path = "/api/v1/batch/take";
    r.body = "{\"max\":" + std::to_string(*m) + "}";
  } else {
    r.path = "/api/v1/take";
  }
  const Reply reply = Call(c.url, r, c.tls);
  if (!Succeeded(reply)) return Failure(c, reply);
  std::optional<json::value> v = ParseAnswer(c, reply);
  if (!v) return kFailed;
  const json::value* got = Member(*v, batch ? "tasks" : "task");
  // A missing member, a null and an empty array all count as no task. The answer is still printed,
  // and kNothing lets a script stop without parsing it.
  const bool none =
      got == nullptr || got->is_null() || (got->is_array() && got->get_array().empty());
  if (!c.table) {
    std::cout << reply.body << "\n";
  } else if (batch) {
    PrintItems(got, {"id", "attempt", "payload"});
  } else {
    TaskTable(*v);
  }
  return none ? kNothing : kOk;
}

// {"id": ..., "attempt": N, <more>}: the lease token and what else a lease command sends.
std::optional<std::string> LeaseBody(Context& c, bool attempt_required) {
  // Run allows at most one positional argument, so in practice this catches a missing or malformed
  // id.
  if (c.positional.size() != 1 || !TaskId(c.positional[0])) {
    UsageError(c, "give the task's id: 24 hexadecimal digits");
    return std::nullopt;
  }
  std::string body = "{\"id\":" + Quote(c.positional[0]);
  if (c.Has("attempt")) {
    std::optional<int64_t> a = Integer(c.Get("attempt"));
    // Zero is accepted; only a negative or unreadable attempt is refused.
    if (!a || *a < 0) {
      UsageError(c, "--attempt takes the take's attempt, a whole number of 0 or more");
      return std::nullopt;
    }
    body += ",\"attempt\":" + std::to_string(*a);
  } else if (attempt_required) {
    UsageError(c, "give --attempt N, the attempt of the take that holds the lease");
    return std::nullopt;
  }
  // The object is left open on purpose: each caller appends its own members, if it has some, and
  // the closing brace.
  return body;
}

// The attempt is optional here, unlike for extend and release. Without it the body holds just the
// id, so the request does not say which lease it belongs to.
int RunFinish(Context& c) {
  std::optional<std::string> body = LeaseBody(c, false);
  if (!body) return kUsage;
  return Accepted(c, Send(c, "/api/v1/finish", *body + "}", false));
}

int RunExtend(Context& c) {
  std::optional<std::string> body = LeaseBody(c, true);
  if (!body) return kUsage;
  // Get gives "" when --seconds is absent and Integer refuses "", so this one test covers both a
  // missing and a malformed value.
  std::optional<int64_t> s = Integer(c.Get("seconds"));
  if (!s || *s < 0) return UsageError(c, "give --seconds N (0 or more): the lease's new length");
  return Accepted(
      c, Send(c, "/api/v1/extend", *body + ",\"seconds\":" + std::to_string(*s) + "}", false));
}

int RunRelease(Context& c) {
  std::optional<std::string> body = LeaseBody(c, true);
  if (!body) return kUsage;
  // Left out of the body when not given, so the service's own default applies.
  if (c.Has("delay-seconds")) {
    std::optional<int64_t> s = Integer(c.Get("delay-seconds"));
    if (!s || *s < 0) return UsageError(c, "--delay-seconds takes a whole number, 0 or more");
    *body += ",\"delay_seconds\":" + std::to_string(*s);
  }
  return Accepted(c, Send(c, "/api/v1/release", *body + "}", false));
}

void StatsTable(const json::value& v) {
  // The answer is itself the row, one object with a member for each column, so it is wrapped in an
  // array for PrintItems.
  const json::value row(json::array{v});
  PrintItems(&row, {"queue", "ready", "delayed", "leased", "dead", "oldest_ready_seconds"});
}

int RunStats(Context& c) { return ShowJson(c, Send(c, "/api/v1/stats", ""), StatsTable); }

// A paged list: one page, or with --all every page, joined into one answer of the same form.
int RunPaged(Context& c, std::string_view path, std::string_view items, json::object request,
             bool with_queue, const std::vector<std::string>& columns) {
  // Checked before the first request, so a bad limit costs no round trip.
  if (c.Has("limit")) {
    std::optional<int64_t> n = Integer(c.Get("limit"));
    if (!n || *n < 1 || *n > 1000) return UsageError(c, "--limit takes a number from 1 to 1000");
    request["limit"] = *n;
  }
  // A cursor, sent as a string: a queue name or a task id depending on the list, and unrelated to
  // the seconds that put's --after takes.
  if (c.Has("after")) request["after"] = c.Get("after");
  json::array all;
  json::value next;
  std::string last_body;
  // Each turn fetches one page. With --all, a page whose next is "m" sets after to "m" for the
  // following request, and the walk ends when next is no longer a string.
  for (;;) {
    const Reply r = Send(c, path, json::serialize(request), with_queue);
    // Nothing is printed until the loop is over, so a failure on a later page leaves standard
    // output empty instead of holding part of a list.
    if (!Succeeded(r)) return Failure(c, r);
    std::optional<json::value> v = ParseAnswer(c, r);
    if (!v) return kFailed;
    const json::value* page = Member(*v, items);
    const json::value* n = Member(*v, "next");
    next = n != nullptr ? *n : json::value();
    if (!c.Has("all")) {
      // A single page keeps its raw body, to be printed as sent. It is also copied into all, which
      // the table form reads.
      last_body = r.body;
      if (page != nullptr && page->is_array()) all = page->get_array();
      break;
    }
    if (page != nullptr && page->is_array()) {
      for (const json::value& item : page->get_array()) all.push_back(item);
    }
    // A page that names its own start again would never end.
    if (!next.is_string() || (request.contains("after") && request["after"] == next)) break;
    request["after"] = next;
  }
  if (!c.table) {
    // Empty here means --all was given: an empty single answer would already have failed in
    // ParseAnswer. The joined answer is then built from the collected items.
    if (!last_body.empty()) {
      std::cout << last_body << "\n";
    } else {
      json::object out;
      out[items] = std::move(all);
      // Null after a complete walk. It is still a string if the walk stopped at a page that named
      // its own start.
      out["next"] = next;
      std::cout << json::serialize(out) << "\n";
    }
    return kOk;
  }
  const json::value rows(std::move(all));
  PrintItems(&rows, columns);
  // Shown when the list was cut, usually because only one page was asked for. The value can be
  // given to --after to go on.
  if (next.is_string()) std::cout << "(more after " << Cell(&next) << ": --after or --all)\n";
  return kOk;
}

// Sends no queue header, as the list spans queues.
int RunQueues(Context& c) {
  return RunPaged(
      c, "/api/v1/queues", "queues", {}, false,
      {"queue", "ready", "delayed", "leased", "dead", "oldest_ready_seconds", "paused"});
}

int RunPeek(Context& c) {
  json::object request;
  if (c.Has("state")) {
    const std::string s = c.Get("state");
    // Checked here so that a misspelt state is reported as a usage error. When the option is
    // absent no state is sent, and the service picks its default.
    if (s != "ready" && s != "delayed" && s != "leased") {
      return UsageError(c, "--state is ready, delayed or leased");
    }
    request["state"] = s;
  }
  return RunPaged(
      c, "/api/v1/peek", "tasks", std::move(request), true,
      {"id", "attempt", "state", "free_at", "seconds_to_execute", "max_attempts", "payload"});
}

int RunDead(Context& c) {
  return RunPaged(c, "/api/v1/dead", "tasks", {}, true,
                  {"id", "attempt", "died_at", "reason", "payload"});
}

// Unlike the lease commands this one sends the queue header, so the lookup is made within a queue
// and not by the id alone.
int RunTask(Context& c) {
  if (c.positional.size() != 1 || !TaskId(c.positional[0])) {
    return UsageError(c, "give the task's id: 24 hexadecimal digits");
  }
  const Reply r = Send(c, "/api/v1/task", "{\"id\":" + Quote(c.positional[0]) + "}");
  if (!Succeeded(r)) return Failure(c, r);
  std::optional<json::value> v = ParseAnswer(c, r);
  if (!v) return kFailed;
  const json::value* task = Member(*v, "task");
  if (!c.table) {
    std::cout << r.body << "\n";
  } else {
    json::array rows;
    if (task != nullptr && !task->is_null()) rows.push_back(*task);
    const json::value items(std::move(rows));
    PrintItems(&items, {"id", "attempt", "state", "free_at", "seconds_to_execute", "max_attempts",
                        "payload"});
  }
  // A missing or null task is a successful answer with nothing in it: it is printed as usual, and
  // the exit status tells it apart.
  return task == nullptr || task->is_null() ? kNothing : kOk;
}

// Shared by redrive and purge. It prints whichever of the counts the answer holds, so neither
// command needs a printer of its own.
void CountTable(const json::value& v) {
  for (std::string_view key : {"moved", "purged"}) {
    if (const json::value* n = Member(v, key)) std::cout << key << " " << Cell(n) << "\n";
  }
}

int RunRedrive(Context& c) {
  const bool all = c.Has("all");
  // Exactly one of the two must be given. Both make the first test true == true and neither makes
  // it false == false, so both cases are refused. --all with two ids gives true == false and
  // passes that test, which is why the size is tested as well.
  if (all == (c.positional.size() == 1) || c.positional.size() > 1) {
    return UsageError(c, "give either one task's id or --all");
  }
  if (!all && !TaskId(c.positional[0])) {
    return UsageError(c, "give the task's id: 24 hexadecimal digits");
  }
  const std::string body = all ? "{\"all\":true}" : "{\"id\":" + Quote(c.positional[0]) + "}";
  return ShowJson(c, Send(c, "/api/v1/redrive", body), CountTable);
}

// The name given to --confirm is not compared with --queue here; it goes to the service as typed.
int RunPurge(Context& c) {
  const std::string what = c.Has("what") ? c.Get("what") : "free";
  if (what != "free" && what != "all") return UsageError(c, "--what is free or all");
  if (!c.Has("confirm")) {
    return UsageError(c, "give --confirm with the queue's name again: purging cannot be undone");
  }
  json::object body{{"what", what}, {"confirm", c.Get("confirm")}};
  return ShowJson(c, Send(c, "/api/v1/purge", json::serialize(body)), CountTable);
}

void PausedTable(const json::value& v) {
  PrintTable({"queue", "paused"}, {{Cell(Member(v, "queue")), Cell(Member(v, "paused"))}});
}

int RunPause(Context& c) { return ShowJson(c, Send(c, "/api/v1/pause", ""), PausedTable); }
int RunResume(Context& c) { return ShowJson(c, Send(c, "/api/v1/resume", ""), PausedTable); }

// Built on the first call and kept until the program ends, so the Command and Option pointers
// taken from it stay valid for the whole run.
const std::vector<Command>& Commands() {
  static const std::vector<Command> kCommands = {
      {"put",
       "[BODY | -]",
       "put a task: BODY is the JSON body as sent (- reads it from standard input), or give "
       "--payload and the options below. Warns about mistakes the service accepts in silence: "
       "no \"payload\" wrapper, unknown members, no seconds_to_execute, a delay that looks "
       "like seconds",
       {{"payload", 0, true, "the task's payload, a JSON object"},
        {"seconds", 0, true, "seconds_to_execute: the lease's length in seconds"},
        {"after", 0, true, "available SECONDS after the put (sent as the matching delay)"},
        {"max-attempts", 0, true, "how often the task may be handed out"},
        {"task-key", 0, true,
         "the task's key: while a task of the queue holds it, a put stores nothing and "
         "answers that task's id"},
        {"key-ttl", 0, true, "key_ttl_seconds: how long the key stays held after the finish"},
        {"strict", 0, false, "send nothing when there is a warning (exit status 1)"}},
       RunPut},
      {"take",
       "",
       "take the next free task of the queue (exit status 4 when none)",
       {{"wait", 0, true, "wait up to N seconds (1 to 60) for a task"},
        {"max", 0, true, "take up to N tasks at once (the batch take)"}},
       RunTake},
      {"finish",
       "ID",
       "finish a task: deletes it (with --attempt only while that lease holds)",
       {{"attempt", 0, true, "the take's attempt: finish only while that lease is current"}},
       RunFinish},
      {"extend",
       "ID",
       "make the lease end SECONDS from now",
       {{"attempt", 0, true, "the take's attempt (required)"},
        {"seconds", 0, true, "the lease's new length from now (required)"}},
       RunExtend},
      {"release",
       "ID",
       "end the lease now: the task is free again",
       {{"attempt", 0, true, "the take's attempt (required)"},
        {"delay-seconds", 0, true, "free again only after N seconds"}},
       RunRelease},
      {"stats", "", "count the queue's tasks: ready, delayed, leased, dead", {}, RunStats},
      {"queues",
       "",
       "list the queues with their counts",
       {{"limit", 0, true, "queues per page (1 to 1000; 100)"},
        {"after", 0, true, "start after this queue name"},
        {"all", 0, false, "every page"}},
       RunQueues},
      {"peek",
       "",
       "list tasks of the queue without taking them",
       {{"state", 0, true, "ready (the default), delayed or leased"},
        {"limit", 0, true, "tasks per page (1 to 1000; 100)"},
        {"after", 0, true, "start after this task id"},
        {"all", 0, false, "every page"}},
       RunPeek},
      {"task", "ID", "show one task of the queue (exit status 4 when there is none)", {}, RunTask},
      {"dead",
       "",
       "list the queue's dead tasks",
       {{"limit", 0, true, "tasks per page (1 to 1000; 100)"},
        {"after", 0, true, "start after this task id"},
        {"all", 0, false, "every page"}},
       RunDead},
      {"redrive",
       "[ID]",
       "put dead tasks back as new: one by its id, or --all",
       {{"all", 0, false, "every dead task of the queue"}},
       RunRedrive},
      {"purge",
       "",
       "delete the queue's ready and delayed tasks (never dead ones)",
       {{"what", 0, true, "free (ready and delayed, the default) or all (leased ones too)"},
        {"confirm", 0, true, "the queue's name again (required)"}},
       RunPurge},
      {"pause",
       "",
       "pause the queue: takes find nothing until it is resumed; puts go on",
       {},
       RunPause},
      {"resume", "", "resume a paused queue", {}, RunResume},
  };
  return kCommands;
}

// The numbers are written by hand while the code returns named constants, so a change to one has
// to be made in the other.
constexpr std::string_view kExitTable =
    "exit status:\n"
    "  0  done\n"
    "  1  usage: bad arguments, or a put body refused before sending (--strict)\n"
    "  2  refused by the service: a 4xx answer other than 409 (bad body, queue name, token)\n"
    "  3  the service failed (5xx) or could not be reached in time\n"
    "  4  nothing there: a take found no task, task found no such task\n"
    "  5  the lease is no longer yours: 409 from finish, extend or release\n";

void PrintOptions(std::span<const Option> options) {
  for (const Option& o : options) {
    // Help texts start at column 24. An option without a letter gets four blanks in place of "-q,
    // ", which keeps the long names aligned. "  -q, --queue V" is 15 characters and gets 9 blanks;
    // a left part of 24 or more still gets one.
    std::string left = "  ";
    left += o.letter ? std::string("-") + o.letter + ", " : "    ";
    left += "--" + std::string(o.name) + (o.value ? " V" : "");
    std::cout << left << std::string(left.size() < 24 ? 24 - left.size() : 1, ' ') << o.help
              << "\n";
  }
}

void PrintHelp(const Command* command) {
  if (command != nullptr) {
    std::cout << "usage: leaseqctl " << command->name << " [options]"
              << (command->args.empty() ? "" : " ") << command->args << "\n\n"
              << command->summary << ".\n";
    if (!command->options.empty()) {
      std::cout << "\noptions:\n";
      PrintOptions(command->options);
    }
    std::cout << "\ncommon options:\n";
    PrintOptions(kGlobal);
    std::cout << "\n" << kExitTable;
    return;
  }
  std::cout << "usage: leaseqctl COMMAND [options] [arguments]\n\n"
               "The command-line client of leaseq " LEASEQ_VERSION
               ". Answers are printed as "
               "the service's JSON,\nor as a table with -o table; errors and warnings go to "
               "standard error.\n\ncommands:\n";
  for (const Command& c : Commands()) {
    // The list shows a summary only up to its first colon: put's long text becomes "put a task".
    // With no colon find gives npos and the whole summary is kept.
    std::string summary(c.summary.substr(0, c.summary.find(':')));
    // A command name must not be longer than 10 characters: the subtraction is unsigned and would
    // wrap to a huge count.
    std::cout << "  " << c.name << std::string(10 - c.name.size(), ' ') << summary << "\n";
  }
  std::cout << "\nleaseqctl COMMAND --help describes one. Options of every command:\n";
  PrintOptions(kGlobal);
  std::cout << "      --version         the version\n\n" << kExitTable;
}

// Searches by letter when letter is not 0, else by long name. Options with no short form hold 0,
// so a search by letter cannot match them.
const Option* FindOption(const Command& command, std::string_view name, char letter) {
  auto matches = [&](const Option& o) { return letter ? o.letter == letter : o.name == name; };
  for (const Option& o : kGlobal) {
    if (matches(o)) return &o;
  }
  for (const Option& o : command.options) {
    if (matches(o)) return &o;
  }
  return nullptr;
}

// Options and positional arguments in any order; "--" ends the options.
bool ParseArgs(Context& c, std::span<const std::string> args) {
  bool options = true;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A lone "-" is an argument, not an option, because put uses it to mean standard input.
    if (!options || a == "-" || !a.starts_with('-')) {
      c.positional.push_back(a);
      continue;
    }
    if (a == "--") {
      options = false;
      continue;
    }
    std::string name;
    std::optional<std::string> inline_value;
    const Option* o = nullptr;
    if (a.starts_with("--")) {
      const size_t eq = a.find('=');
      // For "--max=5" the "=" is at 5, so substr(2, 3) gives "max" and the value is "5". "--max="
      // gives an empty value, which still counts as given.
      name = a.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
      if (eq != std::string::npos) inline_value = a.substr(eq + 1);
      o = FindOption(*c.command, name, 0);
    } else if (a.size() == 2) {
      o = FindOption(*c.command, "", a[1]);
    }
    if (o == nullptr) {
      UsageError(c, "unknown option " + a);
      return false;
    }
    std::string value;
    if (o->value) {
      if (inline_value) {
        value = *inline_value;
      } else if (i + 1 < args.size()) {
        // The next argument is taken whatever it looks like, so a value may start with "-", as in
        // "--seconds -5". The increment keeps it from being read again as an option.
        value = args[++i];
      } else {
        UsageError(c, "--" + std::string(o->name) + " needs a value");
        return false;
      }
    } else if (inline_value) {
      UsageError(c, "--" + std::string(o->name) + " takes no value");
      return false;
    }
    // Stored under the long name, so -q and --queue fill the same entry, and the last one given
    // wins.
    c.values[std::string(o->name)] = value;
  }
  return true;
}

std::optional<std::string> ReadTokenFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::optional<std::string> token = ReadAll(in);
  // Editors and echo end a file with a line break, which SafeHeaderValue would refuse in a header.
  // Only trailing line breaks go; other blanks remain part of the token.
  while (token && !token->empty() && (token->back() == '\n' || token->back() == '\r')) {
    token->pop_back();
  }
  return token;
}

// The settings every command shares, from the options and then the environment.
bool Settle(Context& c) {
  // Later sources override earlier ones: the default, then a non-empty LEASEQ_URL, then --url.
  std::string url = "http://localhost:1239";
  if (const char* env = std::getenv("LEASEQ_URL"); env != nullptr && *env != '\0') url = env;
  if (c.Has("url")) url = c.Get("url");
  if (const Status parsed = ParseUrl(url, &c.url); !parsed.ok()) {
    UsageError(c, "the URL " + url + ": " + std::string(parsed.message()));
    return false;
  }
  struct {
    const char* option;
    const char* variable;
    std::string* file;
  } files[] = {{"cacert", "LEASEQ_CACERT", &c.tls.ca_file},
               {"cert", "LEASEQ_CERT", &c.tls.cert_file},
               {"key", "LEASEQ_KEY", &c.tls.key_file}};
  // The option is tested by presence, so --cert "" clears a path that came from the environment.
  for (const auto& f : files) {
    if (const char* env = std::getenv(f.variable); env != nullptr) *f.file = env;
    if (c.Has(f.option)) *f.file = c.Get(f.option);
  }
  // Tested after merging, so the certificate may come from the environment and its key from an
  // option, or the other way round.
  if (c.tls.cert_file.empty() != c.tls.key_file.empty()) {
    UsageError(c, "a client certificate needs both --cert and --key");
    return false;
  }
  // The last source that is present wins: LEASEQ_TOKEN, then --token, then --token-file. An
  // unreadable token file is an error even if another source gave a token.
  if (const char* env = std::getenv("LEASEQ_TOKEN"); env != nullptr) c.token = env;
  if (c.Has("token")) c.token = c.Get("token");
  if (c.Has("token-file")) {
    std::optional<std::string> t = ReadTokenFile(c.Get("token-file"));
    if (!t) {
      UsageError(c, "cannot read the token file " + c.Get("token-file"));
      return false;
    }
    c.token = *t;
  }
  // Both values go into request headers, where a line break would end the header early. The test
  // has to follow all the token sources, since a file can hold a break in the middle.
  if (!SafeHeaderValue(c.token) || !SafeHeaderValue(c.Get("queue"))) {
    UsageError(c, "the token and the queue name cannot hold a line break or a NUL");
    return false;
  }
  const std::string output = c.Has("output") ? c.Get("output") : "json";
  if (output != "json" && output != "table") {
    UsageError(c, "--output is json or table");
    return false;
  }
  c.table = output == "table";
  if (c.Has("timeout")) {
    std::optional<int64_t> t = Integer(c.Get("timeout"));
    if (!t || *t < 1 || *t > 86400) {
      UsageError(c, "--timeout takes whole seconds from 1 to 86400");
      return false;
    }
    c.timeout = std::chrono::seconds(*t);
  }
  return true;
}

}  // namespace

// Works in a fixed order: help and version, the command's name, its arguments, the shared
// settings, then the runner. Each stage relies on the one before, and a failure returns kUsage
// with no request sent.
int Run(const std::vector<std::string>& args) {
  Context c;
  if (args.empty()) {
    PrintHelp(nullptr);
    return kUsage;
  }
  const std::string& first = args[0];
  if (first == "--help" || first == "-h" || first == "help") {
    const Command* which = nullptr;
    if (args.size() > 1) {
      for (const Command& cmd : Commands()) {
        // An unknown name leaves which null, so "help nosuch" prints the general list instead of
        // an error.
        if (cmd.name == args[1]) which = &cmd;
      }
    }
    PrintHelp(which);
    return kOk;
  }
  if (first == "--version") {
    std::cout << "leaseqctl " LEASEQ_VERSION "\n";
    return kOk;
  }
  for (const Command& cmd : Commands()) {
    if (cmd.name == first) c.command = &cmd;
  }
  if (c.command == nullptr) return UsageError(c, "unknown command " + Quote(first));
  if (!ParseArgs(c, std::span(args).subspan(1))) return kUsage;
  // Comes before Settle, so a bad URL or token file in the settings cannot keep the help from
  // being shown.
  if (c.Has("help")) {
    PrintHelp(c.command);
    return kOk;
  }
  // A command whose args text is empty takes no positional argument, and the others at most one.
  // The usage text therefore also sets the limit, and runners can read positional[0] after testing
  // for emptiness alone.
  if (c.positional.size() > (c.command->args.empty() ? 0u : 1u)) {
    return UsageError(c, "unexpected argument " + Quote(c.positional.back()));
  }
  if (!Settle(c)) return kUsage;
  std::cout.flush();
  const int status = c.command->run(c);
  std::cout.flush();
  return status;
}

}  // namespace leaseq::ctl
