#include "memdb/journal/store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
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

using leaseq::Status;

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

Status SysError(std::string_view what, const std::string& path) {
  return Status::IOError(std::string(what) + " " + path + ": " + std::strerror(errno));
}

Status WriteAll(int fd, const uint8_t* p, size_t n, const std::string& path) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return SysError("cannot write", path);
    p += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

Status SyncDir(const std::string& dir) {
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

  Status Open(const std::string& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (!fd.ok() || ::fstat(fd.get(), &st) != 0) return SysError("cannot read", path);
    size_ = static_cast<size_t>(st.st_size);
    if (size_ == 0) return {};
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
Status CreateDurably(const std::string& dir, const std::string& name,
                     std::span<const uint8_t> bytes) {
  const std::string path = dir + "/" + name;
  const std::string tmp = path + ".tmp";
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd.ok()) return SysError("cannot create", tmp);
  Status error = WriteAll(fd.get(), bytes.data(), bytes.size(), tmp);
  if (error.ok() && ::fdatasync(fd.get()) != 0) error = SysError("cannot sync", tmp);
  if (error.ok() && ::rename(tmp.c_str(), path.c_str()) != 0) {
    error = SysError("cannot rename", tmp);
  }
  if (!error.ok()) {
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
// Sending the mark to the disk costs about a sixth of a commit (sync_file_range, 24 us
// beside a 150 us fdatasync); this often, its lag is a moment's writes.
constexpr std::chrono::milliseconds kMarkKick{10};

Status OpenForAppend(const std::string& dir, uint64_t generation, uint64_t end,
                     std::shared_ptr<JournalFile>* out) {
  auto file = std::make_shared<JournalFile>();
  file->path = dir + "/" + FileName(FileKind::kJournal, generation);
  file->generation = generation;
  file->fd = Fd(::open(file->path.c_str(), O_WRONLY | O_CLOEXEC));
  struct stat st {};
  if (!file->fd.ok() || ::fstat(file->fd.get(), &st) != 0) {
    return SysError("cannot open", file->path);
  }
  file->end = end;
  file->allocated = static_cast<uint64_t>(st.st_size);
  *out = std::move(file);
  return {};
}

Status PwriteAll(int fd, const uint8_t* p, size_t n, uint64_t at, const std::string& path) {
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
Status AppendTo(JournalFile& f, std::span<const uint8_t> bytes) {
  if (Status e = PwriteAll(f.fd.get(), bytes.data(), bytes.size(), f.end, f.path); !e.ok()) {
    return e;
  }
  f.end += bytes.size();
  if (f.end > f.allocated) {
    static const std::vector<uint8_t> kZeros(1 << 20, 0);
    const uint64_t target = f.end + kGrowth;
    for (uint64_t at = f.end; at < target; at += kZeros.size()) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(kZeros.size(), target - at));
      if (Status e = PwriteAll(f.fd.get(), kZeros.data(), n, at, f.path); !e.ok()) {
        return e;
      }
    }
    f.allocated = target;
  }
  return {};
}

// Holds `dir` for this memdb, or says why not. The lock is on the directory itself, which
// no one removes while memdb keeps its data there; memdb.lock is held too, for an older
// memdb that knows only it, and names the holder.
Status LockDirectory(const std::string& dir, Fd* dir_lock, Fd* file_lock) {
  *dir_lock = Fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_lock->ok()) return SysError("cannot open", dir);
  if (::flock(dir_lock->get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      return Status::IOError(dir + " is in use by another memdb (it holds a lock on " + dir + ")");
    }
    return SysError("cannot lock", dir);
  }
  const std::string lock_path = dir + "/memdb.lock";
  *file_lock = Fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (!file_lock->ok()) return SysError("cannot open", lock_path);
  if (::flock(file_lock->get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      return Status::IOError(dir + " is in use by another memdb (it holds " + lock_path + ")");
    }
    return SysError("cannot lock", lock_path);
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(file_lock->get(), 0) != 0 ||
      ::pwrite(file_lock->get(), pid.data(), pid.size(), 0) < 0) {
    return SysError("cannot write", lock_path);
  }
  return {};
}

// The mark of a directory, none when it has no journal.mark.
Status LoadMark(const std::string& path, std::optional<Mark>* out) {
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    return ec ? Status::IOError("cannot read " + path + ": " + ec.message()) : Status::OK();
  }
  Mapped file;
  if (Status e = file.Open(path); !e.ok()) return e;
  MarkResult r = ReadMark(file.bytes());
  if (!r.status.ok()) return Status::Corruption(path + ": " + std::string(r.status.message()));
  *out = r.mark;
  return {};
}

Status SyncFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.ok() || ::fdatasync(fd.get()) != 0) return SysError("cannot sync", path);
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
  Fd dir_lock, lock;
  uint64_t oldest = 1;  // generation of the oldest file kept
  std::string mark_path;
  Fd mark_fd;
  Mark mark;  // the last one written; the writer's alone, like the files' ends
  std::chrono::steady_clock::time_point mark_kicked;

  mutable std::mutex mu;
  std::condition_variable written;
  std::shared_ptr<JournalFile> current;
  std::deque<Segment> pending;  // appended, not yet handed to the OS; in order
  uint64_t appended = 0;
  uint64_t durable = 0;
  std::atomic<uint64_t> journal_bytes{0};  // read on every write, without `mu`
  uint64_t syncs = 0;
  bool writing = false;  // a waiter is writing and syncing for everyone
  Status failure;

  Status WriteOut(std::deque<Segment>& batch) {
    // Each file is synced before the next gets bytes, so a later journal never holds
    // records that an earlier one may have lost.
    for (Segment& s : batch) {
      if (Status e = AppendTo(*s.file, s.bytes); !e.ok()) return e;
      if (sync == Sync::kAlways) {
        if (::fdatasync(s.file->fd.get()) != 0) return SysError("cannot sync", s.file->path);
        Synced(*s.file);
      }
    }
    return sync == Sync::kAlways && !batch.empty() ? WriteMark() : Status::OK();
  }

  // `f` is on disk up to its end.
  void Synced(const JournalFile& f) {
    if (f.generation != mark.generation) {
      mark.previous_end = f.generation == mark.generation + 1 ? mark.end : 0;
      mark.generation = f.generation;
    }
    mark.end = f.end;
  }

  // Writes `mark` without a sync of its own, which would double the cost of a commit: the
  // mark on disk may only lag. Every kMarkKick it is sent on to the disk rather than left to
  // the OS's writeback, seconds later; the next sync of a journal flushes the disk's cache
  // with it.
  Status WriteMark() {
    ++mark.count;
    const std::vector<uint8_t> slot = MarkSlot(mark);
    const uint64_t at = MarkSlotOffset(mark.count);
    if (Status e = PwriteAll(mark_fd.get(), slot.data(), slot.size(), at, mark_path); !e.ok()) {
      return e;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now - mark_kicked >= kMarkKick) {
      ::sync_file_range(mark_fd.get(), 0, kMarkFileSize, SYNC_FILE_RANGE_WRITE);
      mark_kicked = now;
    }
    return {};
  }

  // Makes journal.mark say how far the journals replayed reach, once they are on disk (a
  // memdb that ended without syncing may have left them with the OS), and keeps it open.
  // `ends`: where the records of each journal end, the current one's last.
  Status StartMark(uint64_t count, const std::vector<uint64_t>& ends) {
    if (::fdatasync(current->fd.get()) != 0) return SysError("cannot sync", current->path);
    mark = Mark{count + 1, current->generation, ends.back(), 0};
    if (ends.size() >= 2) {
      const std::string path = dir + "/" + FileName(FileKind::kJournal, current->generation - 1);
      if (Status e = SyncFile(path); !e.ok()) return e;
      mark.previous_end = ends[ends.size() - 2];
    }
    std::vector<uint8_t> file(kMarkFileSize, 0);
    const std::vector<uint8_t> slot = MarkSlot(mark);
    std::copy(slot.begin(), slot.end(), file.begin() + MarkSlotOffset(mark.count));
    if (Status e = CreateDurably(dir, "journal.mark", file); !e.ok()) return e;
    mark_fd = Fd(::open(mark_path.c_str(), O_WRONLY | O_CLOEXEC));
    if (!mark_fd.ok()) return SysError("cannot open", mark_path);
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
  Status failure;
  bool installed = false;

  Status Flush() {
    if (failure.ok() && !buffer.empty()) {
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
  // A clean stop leaves no zeros behind the last record, and under Sync::kNever puts the
  // journal on disk and marks it.
  if (Wait(end).ok()) {
    JournalFile& f = *impl_->current;
    if (impl_->sync == Sync::kNever && ::fdatasync(f.fd.get()) == 0) {
      impl_->Synced(f);
      impl_->WriteMark();
    }
    if (f.allocated > f.end && ::ftruncate(f.fd.get(), static_cast<off_t>(f.end)) == 0) {
      f.allocated = f.end;
    }
  }
}

Status Store::Open(const Options& options, State* state, std::string* notice,
                   std::unique_ptr<Store>* store) {
  notice->clear();
  auto impl = std::make_unique<Impl>();
  impl->dir = options.dir;
  impl->sync = options.sync;
  const std::string& dir = impl->dir;

  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Status::IOError("cannot make the directory " + dir + ": " + ec.message());
  if (Status e = LockDirectory(dir, &impl->dir_lock, &impl->lock); !e.ok()) return e;

  std::vector<uint64_t> journals, snapshots;
  std::vector<std::string> leftovers;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::directory_entry& e = *it;
    const std::string name = e.path().filename().string();
    if (uint64_t g = GenerationOf(name, "journal."); g != 0) journals.push_back(g);
    if (uint64_t g = GenerationOf(name, "snapshot."); g != 0) snapshots.push_back(g);
    if (name.ends_with(".tmp") && (name.starts_with("journal.") || name.starts_with("snapshot."))) {
      leftovers.push_back(e.path().string());
    }
  }
  if (ec) return Status::IOError("cannot list " + dir + ": " + ec.message());
  std::sort(journals.begin(), journals.end());
  const uint64_t snap =
      snapshots.empty() ? 0 : *std::max_element(snapshots.begin(), snapshots.end());
  std::vector<uint64_t> replay;
  for (uint64_t g : journals) {
    if (g >= snap) replay.push_back(g);
  }
  const uint64_t first = snap == 0 ? 1 : snap;
  for (size_t i = 0; i < replay.size(); ++i) {
    if (replay[i] != first + i) {
      return Status::Corruption(
          dir + "/" + FileName(FileKind::kJournal, first + i) + " is missing" +
          (snap != 0 ? " (snapshot." + std::to_string(snap) + " continues in it)" : ""));
    }
  }
  if (snap != 0 && replay.empty()) {
    return Status::Corruption(dir + "/journal." + std::to_string(snap) + " is missing (snapshot." +
                              std::to_string(snap) + " continues in it)");
  }

  // How far the journals were synced. One it speaks of that is gone, or ends before
  // that, lost acknowledged writes; a mark older than the snapshot speaks of none left.
  impl->mark_path = dir + "/journal.mark";
  std::optional<Mark> mark;
  if (Status e = LoadMark(impl->mark_path, &mark); !e.ok()) return e;
  const auto synced_to = [&](uint64_t g) -> uint64_t {
    if (!mark) return 0;
    if (g == mark->generation) return mark->end;
    if (g + 1 == mark->generation) return mark->previous_end;
    return 0;
  };
  if (mark && mark->generation >= first && (replay.empty() || mark->generation > replay.back())) {
    return Status::Corruption(dir + "/" + FileName(FileKind::kJournal, mark->generation) +
                              " is missing (" + impl->mark_path + " shows it synced up to offset " +
                              std::to_string(mark->end) + ")");
  }

  if (snap != 0) {
    const std::string path = dir + "/" + FileName(FileKind::kSnapshot, snap);
    Mapped file;
    if (Status e = file.Open(path); !e.ok()) return e;
    ReadResult r = ReadFile(file.bytes(), FileKind::kSnapshot, snap, false, state);
    if (!r.status.ok()) return Status::Corruption(path + ": " + std::string(r.status.message()));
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
  std::vector<uint64_t> ends;  // of the records of each journal replayed
  bool records = false;
  for (size_t i = 0; i < replay.size(); ++i) {
    const std::string path = dir + "/" + FileName(FileKind::kJournal, replay[i]);
    bool last_with_records = std::all_of(sizes.begin() + i + 1, sizes.end(),
                                         [](uint64_t s) { return s <= kFileHeaderSize; });
    Mapped file;
    if (Status e = file.Open(path); !e.ok()) return e;
    ReadResult r = ReadFile(file.bytes(), FileKind::kJournal, replay[i], last_with_records, state);
    if (!r.status.ok()) return Status::Corruption(path + ": " + std::string(r.status.message()));
    if (const uint64_t synced = synced_to(replay[i]); r.good_end < synced) {
      return Status::Corruption(path + ": damaged at offset " + std::to_string(r.good_end) + ": " +
                                (r.torn ? r.tear : "the records end there") + ", yet " +
                                impl->mark_path + " shows it synced up to offset " +
                                std::to_string(synced));
    }
    impl->journal_bytes += r.good_end - kFileHeaderSize;
    records |= r.records != 0;
    if (r.torn) cut = Cut{path, r.good_end, file.bytes().size(), r.records};
    ends.push_back(r.good_end);
  }

  // Loaded: from here on the directory may change.
  std::vector<std::string> notices;
  if (!mark && (records || snap != 0)) {
    notices.push_back(impl->mark_path +
                      " is missing (an older memdb writes none): the journal was taken to end "
                      "where its records do");
  }
  if (cut) {
    Fd fd(::open(cut->path.c_str(), O_WRONLY | O_CLOEXEC));
    if (!fd.ok() || ::ftruncate(fd.get(), static_cast<off_t>(cut->at)) != 0 ||
        ::fdatasync(fd.get()) != 0) {
      return SysError("cannot cut the torn end of", cut->path);
    }
    notices.push_back(cut->path + ": cut a torn record at offset " + std::to_string(cut->at) +
                      " (" + std::to_string(cut->size - cut->at) + " bytes to the end); kept the " +
                      std::to_string(cut->records) + " records before it");
  }
  for (const std::string& line : notices) *notice += (notice->empty() ? "" : "\n") + line;
  bool removed = false;
  for (const std::string& path : leftovers) removed |= ::unlink(path.c_str()) == 0;
  for (uint64_t g : journals) {
    if (g < snap) removed |= ::unlink((dir + "/" + FileName(FileKind::kJournal, g)).c_str()) == 0;
  }
  for (uint64_t g : snapshots) {
    if (g < snap) removed |= ::unlink((dir + "/" + FileName(FileKind::kSnapshot, g)).c_str()) == 0;
  }
  if (removed) {
    if (Status e = SyncDir(dir); !e.ok()) return e;
  }

  impl->oldest = first;
  uint64_t generation = replay.empty() ? 1 : replay.back();
  if (replay.empty()) {
    if (Status e =
            CreateDurably(dir, FileName(FileKind::kJournal, 1), FileHeader(FileKind::kJournal, 1));
        !e.ok()) {
      return e;
    }
    ends.push_back(kFileHeaderSize);
  }
  if (Status e = OpenForAppend(dir, generation, ends.back(), &impl->current); !e.ok()) return e;
  if (Status e = impl->StartMark(mark ? mark->count : 0, ends); !e.ok()) return e;
  store->reset(new Store(std::move(impl)));
  return Status::OK();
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

Status Store::Wait(uint64_t position) {
  Impl& s = *impl_;
  std::unique_lock l(s.mu);
  position = std::min(position, s.appended);
  for (;;) {
    if (s.durable >= position) return {};
    if (!s.failure.ok()) return s.failure;
    if (s.writing) {
      s.written.wait(l);
      continue;
    }
    // Nobody is writing: this waiter writes everything appended so far, for everyone.
    s.writing = true;
    std::deque<Impl::Segment> batch;
    batch.swap(s.pending);
    const uint64_t target = s.appended;
    l.unlock();
    Status error = s.WriteOut(batch);
    batch.clear();  // frees the buffers (and any old journal's descriptor) outside the lock
    l.lock();
    s.writing = false;
    ++s.syncs;
    if (error.ok()) {
      s.durable = target;
    } else {
      s.failure = Status::IOError("journal: " + std::string(error.message()));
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

Status Store::BeginSnapshot(std::unique_ptr<SnapshotWriter>* out) {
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
  if (!w->fd.ok()) return SysError("cannot create", w->tmp);
  w->buffer = FileHeader(FileKind::kSnapshot, generation);
  auto snapshot = std::unique_ptr<SnapshotWriter>(new SnapshotWriter(std::move(w)));

  std::shared_ptr<JournalFile> next;
  if (Status e = CreateDurably(s.dir, FileName(FileKind::kJournal, generation),
                               FileHeader(FileKind::kJournal, generation));
      !e.ok()) {
    return e;
  }
  if (Status e = OpenForAppend(s.dir, generation, kFileHeaderSize, &next); !e.ok()) return e;
  std::lock_guard l(s.mu);
  s.current = std::move(next);
  s.journal_bytes = 0;
  *out = std::move(snapshot);
  return Status::OK();
}

Status Store::Install(std::unique_ptr<SnapshotWriter> snapshot) {
  SnapshotWriter::Impl& w = *snapshot->impl_;
  Records end;
  end.End(w.records);
  w.buffer.insert(w.buffer.end(), end.bytes().begin(), end.bytes().end());
  if (Status e = w.Flush(); !e.ok()) return e;
  if (::fdatasync(w.fd.get()) != 0) return SysError("cannot sync", w.tmp);
  w.fd.Reset();
  if (::rename(w.tmp.c_str(), w.path.c_str()) != 0) return SysError("cannot rename", w.tmp);
  w.installed = true;
  if (Status e = SyncDir(w.dir); !e.ok()) return e;

  // The snapshot holds everything the older files did.
  Impl& s = *impl_;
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

Status SnapshotWriter::Add(const Records& records) {
  Impl& w = *impl_;
  if (!w.failure.ok()) return w.failure;
  w.buffer.insert(w.buffer.end(), records.bytes().begin(), records.bytes().end());
  w.records += records.count();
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
