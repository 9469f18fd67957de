/*
 * Keeps a database directory: Open locks it, loads the newest snapshot, replays the journals from
 * there on and readies the last one for appending. Append only queues bytes in memory and returns
 * a position; Wait writes the queue out, one waiter working for all, until that position is
 * reached. To shorten the journals, BeginSnapshot switches appends to a new journal, the caller
 * passes the live state to SnapshotWriter::Add, and Install publishes the snapshot and deletes the
 * files it replaces. One mutex guards the queue and the counters, and journal writes and syncs run
 * outside it.
 */
#include "store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

namespace memdb::journal {
namespace {

namespace fs = std::filesystem;

constexpr size_t kSnapshotChunk = 1 << 20;

// Owns one descriptor and closes it once; a moved-from Fd holds -1 and closes nothing.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    // Without this check, moving an Fd onto itself would close the descriptor it is meant to keep.
    if (this != &o) {
      Reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { Reset(); }
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Reads errno, so it must run before any other call that could change it.
std::string SysError(std::string_view what, const std::string& path) {
  return std::string(what) + " " + path + ": " + std::strerror(errno);
}

// A write may take fewer bytes than asked: of 10 bytes it may take 6, and the loop then offers the
// other 4. An interrupted call is simply repeated.
std::string WriteAll(int fd, const uint8_t* p, size_t n, const std::string& path) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return SysError("cannot write", path);
    p += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

// Syncing a file does not make its name durable; a create, rename or unlink needs its directory
// synced as well.
std::string SyncDir(const std::string& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.ok() || ::fsync(fd.get()) != 0) return SysError("cannot sync the directory", dir);
  return {};
}

// A whole file, mapped for reading.
class Mapped {
 public:
  Mapped() = default;
  Mapped(const Mapped&) = delete;
  Mapped& operator=(const Mapped&) = delete;
  ~Mapped() {
    if (data_ != nullptr) ::munmap(data_, size_);
  }

  std::string Open(const std::string& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (!fd.ok() || ::fstat(fd.get(), &st) != 0) return SysError("cannot read", path);
    size_ = static_cast<size_t>(st.st_size);
    // mmap refuses a length of zero. An empty file stays unmapped, bytes() is empty, and ReadFile
    // reports it as shorter than its header.
    if (size_ == 0) return {};
    // The mapping stays valid after fd is closed at the end of this function.
    void* p = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd.get(), 0);
    if (p == MAP_FAILED) return SysError("cannot map", path);
    data_ = p;
    ::madvise(data_, size_, MADV_SEQUENTIAL);
    return {};
  }
  std::span<const uint8_t> bytes() const {
    return {static_cast<const uint8_t*>(data_), data_ == nullptr ? 0 : size_};
  }

 private:
  void* data_ = nullptr;
  size_t size_ = 0;
};

std::string FileName(FileKind kind, uint64_t generation) {
  return (kind == FileKind::kJournal ? "journal." : "snapshot.") + std::to_string(generation);
}

// The generation in "journal.G" / "snapshot.G", or 0.
uint64_t GenerationOf(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix)) return 0;
  name.remove_prefix(prefix.size());
  uint64_t g = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), g);
  // The digits must fill the rest of the name, so "journal.12.tmp" gives 0. A leading zero is
  // refused too, so "journal.07" is not taken for generation 7, which FileName writes as
  // "journal.7".
  if (ec != std::errc() || end != name.data() + name.size() || name.starts_with('0')) return 0;
  return g;
}

// Makes `path` hold `bytes` durably and at once: written beside it, synced, renamed.
std::string CreateDurably(const std::string& dir, const std::string& name,
                          std::span<const uint8_t> bytes) {
  const std::string path = dir + "/" + name;
  const std::string tmp = path + ".tmp";
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd.ok()) return SysError("cannot create", tmp);
  std::string error = WriteAll(fd.get(), bytes.data(), bytes.size(), tmp);
  // Must come before the rename: otherwise a crash could leave the final name on a file whose data
  // never reached the disk.
  if (error.empty() && ::fdatasync(fd.get()) != 0) error = SysError("cannot sync", tmp);
  if (error.empty() && ::rename(tmp.c_str(), path.c_str()) != 0) {
    error = SysError("cannot rename", tmp);
  }
  if (!error.empty()) {
    ::unlink(tmp.c_str());
    return error;
  }
  return SyncDir(dir);
}

// A journal being appended to. Its file is grown ahead of the records with written zeros:
// a sync then flushes data alone, not the file's size and extents too, which costs a
// filesystem journal commit on every sync.
struct JournalFile {
  Fd fd;
  std::string path;
  uint64_t generation = 0;
  uint64_t end = 0;        // where the next record goes
  uint64_t allocated = 0;  // the file's size
};

constexpr uint64_t kGrowth = 2 << 20;

std::string OpenForAppend(const std::string& dir, uint64_t generation, uint64_t end,
                          std::shared_ptr<JournalFile>* out) {
  auto file = std::make_shared<JournalFile>();
  file->path = dir + "/" + FileName(FileKind::kJournal, generation);
  file->generation = generation;
  // Opened without O_APPEND, because on Linux pwrite on such a descriptor ignores its offset and
  // writes at the end of the file, here behind the zeros. Without O_CREAT, a journal that is
  // missing is an error.
  file->fd = Fd(::open(file->path.c_str(), O_WRONLY | O_CLOEXEC));
  struct stat st {};
  if (!file->fd.ok() || ::fstat(file->fd.get(), &st) != 0) {
    return SysError("cannot open", file->path);
  }
  // The caller gives the end, since the file's size may include zeros after the last record.
  file->end = end;
  file->allocated = static_cast<uint64_t>(st.st_size);
  *out = std::move(file);
  return {};
}

std::string PwriteAll(int fd, const uint8_t* p, size_t n, uint64_t at, const std::string& path) {
  while (n > 0) {
    ssize_t w = ::pwrite(fd, p, n, static_cast<off_t>(at));
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return SysError("cannot write", path);
    p += w;
    at += static_cast<uint64_t>(w);
    n -= static_cast<size_t>(w);
  }
  return {};
}

// Writes `bytes` at the file's end, growing it with zeros when they reach past them.
std::string AppendTo(JournalFile& f, std::span<const uint8_t> bytes) {
  // On an error f.end does not move, so it never counts bytes that were only partly written.
  if (std::string e = PwriteAll(f.fd.get(), bytes.data(), bytes.size(), f.end, f.path);
      !e.empty()) {
    return e;
  }
  f.end += bytes.size();
  if (f.end > f.allocated) {
    static const std::vector<uint8_t> zeros(1 << 20, 0);
    // Growth starts from the new end: an end of 3000000 past the allocated size gives a target of
    // 5097152, filled in two pieces of 1 MiB. Later appends overwrite these zeros until they pass
    // the target.
    const uint64_t target = f.end + kGrowth;
    for (uint64_t at = f.end; at < target; at += zeros.size()) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(zeros.size(), target - at));
      if (std::string e = PwriteAll(f.fd.get(), zeros.data(), n, at, f.path); !e.empty()) {
        return e;
      }
    }
    // Set only when all the zeros are written.
    f.allocated = target;
  }
  return {};
}

}  // namespace

struct Store::Impl {
  // Ties bytes to the journal that was current when they were appended, so those still queued when
  // BeginSnapshot switches journals go to the old file. The shared pointer keeps that file open
  // until they are written.
  struct Segment {
    std::shared_ptr<JournalFile> file;
    std::vector<uint8_t> bytes;
  };

  std::string dir;
  Sync sync = Sync::kAlways;
  // Holds the flock for as long as the store lives. Declared before the journals, it is destroyed
  // after them, so their descriptors are released first.
  Fd lock;
  uint64_t oldest = 1;  // generation of the oldest file kept

  mutable std::mutex mu;
  std::condition_variable written;
  std::shared_ptr<JournalFile> current;
  std::deque<Segment> pending;  // appended, not yet handed to the OS; in order
  // Counts bytes since Open across all journals and does not restart when the journal changes.
  // `durable` is on the same scale and never exceeds it.
  uint64_t appended = 0;
  uint64_t durable = 0;
  std::atomic<uint64_t> journal_bytes{0};  // read on every write, without `mu`
  uint64_t syncs = 0;
  // While it is set, only that waiter touches the end and size of a JournalFile, which is why
  // WriteOut can run without `mu`.
  bool writing = false;  // a waiter is writing and syncing for everyone
  // Never cleared once set: the failed batch is gone from the queue, so later bytes could not
  // follow it without a gap.
  std::string failure;

  std::string WriteOut(std::deque<Segment>& batch) {
    // Each file is synced before the next gets bytes, so a later journal never holds
    // records that an earlier one may have lost.
    for (Segment& s : batch) {
      if (std::string e = AppendTo(*s.file, s.bytes); !e.empty()) return e;
      // With any other sync setting, Wait returns once the system has taken the bytes, without
      // waiting for the disk.
      if (sync == Sync::kAlways && ::fdatasync(s.file->fd.get()) != 0) {
        return SysError("cannot sync", s.file->path);
      }
    }
    return {};
  }
};

struct SnapshotWriter::Impl {
  std::string dir;
  std::string tmp;
  std::string path;
  uint64_t generation = 0;
  Fd fd;
  std::vector<uint8_t> buffer;
  uint64_t records = 0;
  uint64_t bytes = 0;
  std::string failure;
  bool installed = false;

  std::string Flush() {
    // After a failed write nothing more is written, and each later call returns the same error, so
    // Install cannot publish a snapshot with a hole in it.
    if (failure.empty() && !buffer.empty()) {
      failure = WriteAll(fd.get(), buffer.data(), buffer.size(), tmp);
      bytes += buffer.size();
      buffer.clear();
    }
    return failure;
  }
};

Store::Store(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Store::~Store() {
  uint64_t end = 0;
  {
    std::lock_guard l(impl_->mu);
    end = impl_->appended;
  }
  // A clean stop leaves no zeros behind the last record.
  if (Wait(end).empty()) {
    JournalFile& f = *impl_->current;
    if (f.allocated > f.end && ::ftruncate(f.fd.get(), static_cast<off_t>(f.end)) == 0) {
      f.allocated = f.end;
    }
  }
}

// Changes to journals and snapshots wait until everything has loaded, so a failure while reading
// leaves them as they were. On an error `state` may be partly filled.
std::unique_ptr<Store> Store::Open(const Options& options, State* state, std::string* notice,
                                   std::string* error) {
  notice->clear();
  auto impl = std::make_unique<Impl>();
  impl->dir = options.dir;
  impl->sync = options.sync;
  const std::string& dir = impl->dir;
  auto fail = [&](std::string text) {
    *error = std::move(text);
    return nullptr;
  };

  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail("cannot make the directory " + dir + ": " + ec.message());
  const std::string lock_path = dir + "/memdb.lock";
  impl->lock = Fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (!impl->lock.ok()) return fail(SysError("cannot open", lock_path));
  // LOCK_NB makes a second process fail at once instead of waiting. The kernel drops the lock when
  // its holder exits, so a lock file left by a crash does not block the next start.
  if (::flock(impl->lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      return fail(dir + " is in use by another memdb (it holds " + lock_path + ")");
    }
    return fail(SysError("cannot lock", lock_path));
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  // Written only after the lock is held, so a process that is refused does not overwrite the
  // holder's pid.
  if (::ftruncate(impl->lock.get(), 0) != 0 ||
      ::pwrite(impl->lock.get(), pid.data(), pid.size(), 0) < 0) {
    return fail(SysError("cannot write", lock_path));
  }

  std::vector<uint64_t> journals, snapshots;
  std::vector<std::string> leftovers;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::directory_entry& e = *it;
    const std::string name = e.path().filename().string();
    if (uint64_t g = GenerationOf(name, "journal."); g != 0) journals.push_back(g);
    if (uint64_t g = GenerationOf(name, "snapshot."); g != 0) snapshots.push_back(g);
    // These remain when a run stopped between creating a temporary file and renaming it.
    if (name.ends_with(".tmp") && (name.starts_with("journal.") || name.starts_with("snapshot."))) {
      leftovers.push_back(e.path().string());
    }
  }
  if (ec) return fail("cannot list " + dir + ": " + ec.message());
  std::sort(journals.begin(), journals.end());
  const uint64_t snap =
      snapshots.empty() ? 0 : *std::max_element(snapshots.begin(), snapshots.end());
  std::vector<uint64_t> replay;
  for (uint64_t g : journals) {
    if (g >= snap) replay.push_back(g);
  }
  const uint64_t first = snap == 0 ? 1 : snap;
  for (size_t i = 0; i < replay.size(); ++i) {
    // Journals must follow on without a gap, or writes would be missing in the middle. With
    // snapshot 3 and journals 3, 4 and 6, the third step expects 5, finds 6 and reports journal.5
    // as missing.
    if (replay[i] != first + i) {
      return fail(dir + "/" + FileName(FileKind::kJournal, first + i) + " is missing" +
                  (snap != 0 ? " (snapshot." + std::to_string(snap) + " continues in it)" : ""));
    }
  }
  // BeginSnapshot makes journal.G before Install can rename snapshot.G into place, so a snapshot
  // without its journal means a file was lost.
  if (snap != 0 && replay.empty()) {
    return fail(dir + "/journal." + std::to_string(snap) + " is missing (snapshot." +
                std::to_string(snap) + " continues in it)");
  }

  if (snap != 0) {
    const std::string path = dir + "/" + FileName(FileKind::kSnapshot, snap);
    Mapped file;
    if (std::string e = file.Open(path); !e.empty()) return fail(e);
    ReadResult r = ReadFile(file.bytes(), FileKind::kSnapshot, snap, false, state);
    if (!r.error.empty()) return fail(path + ": " + r.error);
  }

  // Only the last journal that holds records may be torn: a later one gets bytes only
  // after the earlier one has been synced.
  std::vector<uint64_t> sizes;
  for (uint64_t g : replay) {
    std::error_code size_ec;
    auto size = fs::file_size(dir + "/" + FileName(FileKind::kJournal, g), size_ec);
    sizes.push_back(size_ec ? 0 : size);
  }
  struct Cut {
    std::string path;
    uint64_t at = 0, size = 0, records = 0;
  };
  std::optional<Cut> cut;
  uint64_t last_end = kFileHeaderSize;
  for (size_t i = 0; i < replay.size(); ++i) {
    const std::string path = dir + "/" + FileName(FileKind::kJournal, replay[i]);
    // BeginSnapshot makes the next journal before the old one's queue is written, so a journal
    // holding just its header may follow a torn one. With sizes 5000 and 24 the first may be torn;
    // with 5000 and 300 it may not.
    bool last_with_records = std::all_of(sizes.begin() + i + 1, sizes.end(),
                                         [](uint64_t s) { return s <= kFileHeaderSize; });
    Mapped file;
    if (std::string e = file.Open(path); !e.empty()) return fail(e);
    ReadResult r = ReadFile(file.bytes(), FileKind::kJournal, replay[i], last_with_records, state);
    if (!r.error.empty()) return fail(path + ": " + r.error);
    // Counts records alone, without the header or the zeros set aside, summed over the journals
    // replayed.
    impl->journal_bytes += r.good_end - kFileHeaderSize;
    if (r.torn) cut = Cut{path, r.good_end, file.bytes().size(), r.records};
    last_end = r.good_end;
  }

  // Loaded: from here on the directory may change.
  if (cut) {
    Fd fd(::open(cut->path.c_str(), O_WRONLY | O_CLOEXEC));
    // The torn bytes must go, durably, before anything new is written: once a later journal holds
    // records, the next start would take them for damage and refuse the directory.
    if (!fd.ok() || ::ftruncate(fd.get(), static_cast<off_t>(cut->at)) != 0 ||
        ::fdatasync(fd.get()) != 0) {
      return fail(SysError("cannot cut the torn end of", cut->path));
    }
    *notice = cut->path + ": cut a torn record at offset " + std::to_string(cut->at) + " (" +
              std::to_string(cut->size - cut->at) + " bytes to the end); kept the " +
              std::to_string(cut->records) + " records before it";
  }
  bool removed = false;
  // The |= operator does not short-circuit, so each unlink runs even after one has succeeded.
  for (const std::string& path : leftovers) removed |= ::unlink(path.c_str()) == 0;
  for (uint64_t g : journals) {
    if (g < snap) removed |= ::unlink((dir + "/" + FileName(FileKind::kJournal, g)).c_str()) == 0;
  }
  for (uint64_t g : snapshots) {
    if (g < snap) removed |= ::unlink((dir + "/" + FileName(FileKind::kSnapshot, g)).c_str()) == 0;
  }
  if (removed) {
    if (std::string e = SyncDir(dir); !e.empty()) return fail(e);
  }

  impl->oldest = first;
  uint64_t generation = replay.empty() ? 1 : replay.back();
  // No journal here also means no snapshot, as that case was refused above, so this is a new
  // directory and starts at generation 1.
  if (replay.empty()) {
    if (std::string e =
            CreateDurably(dir, FileName(FileKind::kJournal, 1), FileHeader(FileKind::kJournal, 1));
        !e.empty()) {
      return fail(e);
    }
  }
  // last_end is the end of the last journal's sound records, or just the header for a new one, so
  // appending goes on over any zeros.
  if (std::string e = OpenForAppend(dir, generation, last_end, &impl->current); !e.empty()) {
    return fail(e);
  }
  return std::unique_ptr<Store>(new Store(std::move(impl)));
}

// Does no disk work; the caller passes the result to Wait when it needs the records written. Calls
// must come in the order the writes were applied, since that is the order of replay.
uint64_t Store::Append(std::span<const uint8_t> records) {
  std::lock_guard l(impl_->mu);
  auto& pending = impl_->pending;
  if (pending.empty() || pending.back().file != impl_->current) {
    pending.push_back({impl_->current, {}});
  }
  pending.back().bytes.insert(pending.back().bytes.end(), records.begin(), records.end());
  impl_->appended += records.size();
  impl_->journal_bytes += records.size();
  // With 100 bytes appended before, a record of 46 returns 146, the position just past it.
  return impl_->appended;
}

std::string Store::Wait(uint64_t position) {
  Impl& s = *impl_;
  std::unique_lock l(s.mu);
  // A position beyond what was appended could never be reached, and the loop would not end.
  position = std::min(position, s.appended);
  for (;;) {
    // Tested before the failure, so bytes that were already written still count as such after a
    // later batch has failed.
    if (s.durable >= position) return {};
    if (!s.failure.empty()) return s.failure;
    if (s.writing) {
      s.written.wait(l);
      // Goes back to check again, because the batch just finished may not reach this position. A
      // waiter for 146 that wakes when 100 is durable becomes the next writer itself.
      continue;
    }
    // Nobody is writing: this waiter writes everything appended so far, for everyone.
    s.writing = true;
    std::deque<Impl::Segment> batch;
    batch.swap(s.pending);
    // Read under the same lock as the swap, so it stands for exactly the bytes in this batch and
    // those before it.
    const uint64_t target = s.appended;
    // Lets Append go on queueing during the disk work; what it adds goes into the next batch.
    l.unlock();
    std::string error = s.WriteOut(batch);
    batch.clear();  // frees the buffers (and any old journal's descriptor) outside the lock
    l.lock();
    s.writing = false;
    // Counts batches, failed ones included, so many waiters served by one batch add only one.
    ++s.syncs;
    if (error.empty()) {
      s.durable = target;
    } else {
      s.failure = "journal: " + error;
    }
    s.written.notify_all();
  }
}

uint64_t Store::JournalBytes() const { return impl_->journal_bytes.load(); }

uint64_t Store::Syncs() const {
  std::lock_guard l(impl_->mu);
  return impl_->syncs;
}

const std::string& Store::dir() const { return impl_->dir; }

// The caller must read the live state after this returns, because records queued before the switch
// go to older journals that Install deletes. Calls must not overlap: the lock is released after
// the generation is chosen, so two could choose the same one.
std::unique_ptr<SnapshotWriter> Store::BeginSnapshot(std::string* error) {
  Impl& s = *impl_;
  uint64_t generation = 0;
  {
    std::lock_guard l(s.mu);
    generation = s.current->generation + 1;
  }
  auto w = std::make_unique<SnapshotWriter::Impl>();
  w->dir = s.dir;
  w->generation = generation;
  w->path = s.dir + "/" + FileName(FileKind::kSnapshot, generation);
  w->tmp = w->path + ".tmp";
  w->fd = Fd(::open(w->tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!w->fd.ok()) {
    *error = SysError("cannot create", w->tmp);
    return nullptr;
  }
  // The header goes out with the first flush and is not counted as a record.
  w->buffer = FileHeader(FileKind::kSnapshot, generation);
  // Wrapped this early so that the returns below remove the temporary file through the destructor.
  auto snapshot = std::unique_ptr<SnapshotWriter>(new SnapshotWriter(std::move(w)));

  std::shared_ptr<JournalFile> next;
  // The new journal is durable before any append is directed to it. If the snapshot is never
  // finished, the old journals and this one still replay in sequence.
  if (std::string e = CreateDurably(s.dir, FileName(FileKind::kJournal, generation),
                                    FileHeader(FileKind::kJournal, generation));
      !e.empty()) {
    *error = e;
    return nullptr;
  }
  if (std::string e = OpenForAppend(s.dir, generation, kFileHeaderSize, &next); !e.empty()) {
    *error = e;
    return nullptr;
  }
  std::lock_guard l(s.mu);
  s.current = std::move(next);
  // The older journals' bytes stop counting here, since this snapshot is to replace them.
  s.journal_bytes = 0;
  return snapshot;
}

// Order matters here: the snapshot is complete, synced, renamed and its name made durable before
// any older file goes. A crash at any point leaves either the old files or the new snapshot to
// start from.
std::string Store::Install(std::unique_ptr<SnapshotWriter> snapshot) {
  SnapshotWriter::Impl& w = *snapshot->impl_;
  Records end;
  end.End(w.records);
  w.buffer.insert(w.buffer.end(), end.bytes().begin(), end.bytes().end());
  // Also returns an error left from an earlier Add, so a snapshot with a failed write is never
  // renamed.
  if (std::string e = w.Flush(); !e.empty()) return e;
  if (::fdatasync(w.fd.get()) != 0) return SysError("cannot sync", w.tmp);
  w.fd.Reset();
  if (::rename(w.tmp.c_str(), w.path.c_str()) != 0) return SysError("cannot rename", w.tmp);
  w.installed = true;
  // Without this sync a crash could keep the deletions below but lose the rename.
  if (std::string e = SyncDir(w.dir); !e.empty()) return e;

  // The snapshot holds everything the older files did.
  Impl& s = *impl_;
  // Starts at the oldest generation kept, so it also clears journals left by snapshots that were
  // given up: with oldest 1 and generation 3 it removes journals 1 and 2. Names that do not exist
  // are ignored.
  for (uint64_t g = s.oldest; g < w.generation; ++g) {
    ::unlink((s.dir + "/" + FileName(FileKind::kJournal, g)).c_str());
    ::unlink((s.dir + "/" + FileName(FileKind::kSnapshot, g)).c_str());
  }
  s.oldest = w.generation;
  return SyncDir(s.dir);
}

SnapshotWriter::SnapshotWriter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

SnapshotWriter::~SnapshotWriter() {
  // A snapshot that is dropped without being installed leaves no temporary file behind.
  if (!impl_->installed) ::unlink(impl_->tmp.c_str());
}

std::string SnapshotWriter::Add(const Records& records) {
  Impl& w = *impl_;
  if (!w.failure.empty()) return w.failure;
  w.buffer.insert(w.buffer.end(), records.bytes().begin(), records.bytes().end());
  w.records += records.count();
  // Small additions collect in memory and are written about 1 MiB at a time; Install flushes the
  // remainder.
  if (w.buffer.size() >= kSnapshotChunk) return w.Flush();
  return {};
}

// The size the snapshot has so far, header and unwritten buffer included.
uint64_t SnapshotWriter::bytes() const { return impl_->bytes + impl_->buffer.size(); }

bool CompactionDue(uint64_t journal_bytes, uint64_t live_bytes, uint64_t min_bytes) {
  // Due when the journal is at least four times the live data: for 10 MiB live, 39 MiB is not
  // enough and 40 MiB is. Dividing instead of multiplying avoids overflow, and min_bytes keeps a
  // small or empty database from compacting after every few writes.
  return journal_bytes >= min_bytes && journal_bytes / 4 >= live_bytes;
}

}  // namespace memdb::journal
