// One file per entry, written under a temporary name, synced, renamed to
// its id's name and the directory synced: a crash at any instant leaves
// either a whole entry or a temporary file that the next start removes.
// Memory holds counters only (lowest id that may be present, next id,
// entries, bytes); the directory is listed only at start, when it changed,
// or when the lowest id is not where the counters expect it.
//
// Trust: a file is taken for an entry only when it is a regular file of
// the agent's user that no one else may write to, within the entry bound,
// and looked at without following a symbolic link. The directory itself
// admits no other writer (PrivateDirectory), so only the agent's user or
// the super-user can put such a file there; anything else under an
// entry's name is named once in the log, left where it is, never read,
// uploaded, counted or removed, and never moves the numbering on (a
// stray name with the last id would otherwise use up every id).
//
// Hard links (st_nlink > 1) are taken like any other entry. Only the
// agent's user or the super-user can make one in this directory, and
// either could as well write the file itself; the store never writes
// through an existing name (new files are created exclusively and renamed
// into place), and removing an entry's name leaves the other name and its
// data alone. Refusing them would only strand entries a backup restored
// with hard links (cp -al, rsync --link-dest).
//
// Ids grow by one per entry. Should they ever run out (a file of the
// agent's own under a name near the last id), new entries take the lowest
// free ids from 1 on: those replay before the high ones, which are still
// sent, and the store gives up only when no id at all is free.

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <set>

#include "jov/spool/format.h"
#include "jov/spool/spool.h"
#include "platform/durable.h"

namespace spool {

namespace {

using platform::FileFacts;
using platform::PrivateDirectory;

// What an entry costs against maxBytes: the space it takes on disk (a small
// file takes a whole block), so that the bound holds for the disk and not
// only for the bytes written.
std::uint64_t charge(const FileFacts& f) { return std::max(f.size, f.allocated); }

// Why the file `f` describes cannot be one of the store's entries; none
// when it can.
std::optional<std::string> untrusted(const FileFacts& f) {
  if (!f.regular) return std::string(platform::fileKind(static_cast<mode_t>(f.mode)));
  if (!f.ownedBySelf) return "owned by user " + std::to_string(f.owner) + ", not by the agent's";
  if ((f.mode & 022) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", f.mode & 07777);
    return std::string((f.mode & 002) != 0 ? "others" : "its group") + " may write to it (mode " + mode + ")";
  }
  if (f.size > kMaxEntryFile)
    return std::to_string(f.size) + " bytes, over the entry bound of " + std::to_string(kMaxEntryFile);
  return std::nullopt;
}

// Said of one name only once per run, however often it is met; the set is
// bounded so that a flood of planted names cannot grow memory.
constexpr std::size_t kReportedNames = 1024;

// The space a file of `size` bytes is expected to take, before it exists.
std::uint64_t expectedCharge(std::uint64_t size) {
  constexpr std::uint64_t block = 4096;
  return (size + block - 1) / block * block;
}

}  // namespace

struct DiskStore::State {
  State(std::string d, Limits l, platform::TimeSource& t, platform::Logger& lg)
      : dir(std::move(d)), limits(l), time(t), log(lg) {}

  const std::string dir;
  const Limits limits;
  platform::TimeSource& time;
  platform::Logger& log;

  mutable std::mutex mutex;
  // The directory the counters below describe, by identity.
  bool known = false;
  dev_t dev = 0;
  ino_t ino = 0;
  std::uint64_t lowId = 1;   // no entry has a smaller id
  std::uint64_t nextId = 1;  // the id of the next append
  // Once nextId has reached kMaxId: where the search for a free id starts.
  std::uint64_t wrapFrom = 1;
  std::uint64_t entries = 0;
  std::uint64_t bytes = 0;
  Dropped dropped;
  std::set<std::string> reported;

  tl::expected<PrivateDirectory, platform::Error> openDir(bool create) {
    auto d = PrivateDirectory::open(dir, create);
    if (!d) {
      // Nothing can be read from a spool that cannot be opened: it holds
      // nothing until it can be again, and is then listed afresh.
      known = false;
      entries = bytes = 0;
      lowId = nextId;
      return d;
    }
    if (!known || d->device() != dev || d->inode() != ino) {
      known = true;
      dev = d->device();
      ino = d->inode();
      scan(*d, 1);
    }
    return d;
  }

  // Counts the entries with ids from `from` on and finds the lowest; drops
  // temporary files a crash left behind. One name at a time.
  void scan(const PrivateDirectory& d, std::uint64_t from) {
    std::uint64_t low = 0, high = 0, count = 0, size = 0;
    auto listed = d.forEachName([&](std::string_view name) {
      auto id = entryIdOf(name);
      const bool temp = isTempFileName(name);
      if (!id && !temp) return;  // not a name the store uses: left alone
      auto facts = d.stat(std::string(name));
      if (!facts) return;
      if (auto why = untrusted(*facts)) {
        // Never written over (write() steps past any name that is there),
        // and never counted: its name does not move the numbering.
        report(d, std::string(name), *why);
        return;
      }
      if (temp) {
        (void)d.remove(std::string(name));
        return;
      }
      high = std::max(high, *id);
      if (*id < from) return;
      if (low == 0 || *id < low) low = *id;
      ++count;
      size += charge(*facts);
    });
    if (!listed) return;  // the counters stay as they were
    nextId = std::max(nextId, high + 1);
    lowId = low == 0 ? nextId : low;
    entries = count;
    bytes = size;
  }

  void report(const PrivateDirectory& d, const std::string& name, const std::string& why) {
    if (reported.contains(name)) return;
    if (reported.size() < kReportedNames) reported.insert(name);
    log.errorf("Skipped spool file %s: %s; not an entry of the agent's own, it is left as it is and never uploaded",
               d.pathOf(name), why);
  }

  // The lowest id of an entry present, if any; files under an entry's name
  // that are not the store's are passed over.
  std::optional<std::uint64_t> lowest(const PrivateDirectory& d) {
    while (lowId < nextId) {
      const std::string name = entryFileName(lowId);
      auto facts = d.stat(name);
      if (!facts) {
        if (facts.error().kind() != platform::ErrorKind::notOpened) return lowId;
        // Gone (removed out of order, or by hand): list the directory once.
        scan(d, lowId);
        if (lowId >= nextId) return std::nullopt;
        return lowId;
      }
      auto why = untrusted(*facts);
      if (!why) return lowId;
      report(d, name, *why);
      ++lowId;
    }
    return std::nullopt;
  }

  void forget(std::uint64_t id, const FileFacts& facts) {
    if (!untrusted(facts)) {
      entries -= std::min<std::uint64_t>(entries, 1);
      bytes -= std::min(bytes, charge(facts));
    }
    if (id == lowId) ++lowId;
  }

  // Removes the oldest entry to make room; false when there is none or it
  // cannot be removed.
  bool dropOldest(const PrivateDirectory& d) {
    for (;;) {
      auto id = lowest(d);
      if (!id) return false;
      std::string name = entryFileName(*id);
      auto facts = d.stat(name);
      if (facts && untrusted(*facts)) continue;  // changed since: lowest passes it over
      if (!d.remove(name)) return false;
      forget(*id, facts ? *facts : FileFacts{});
      ++dropped.bySize;
      return true;
    }
  }

  // The oldest entry that is whole and young enough; older, torn and
  // corrupt ones on the way are removed and counted.
  std::optional<Entry> oldestValid(const PrivateDirectory& d) {
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::milliseconds>(time.now().time_since_epoch()).count();
    const std::int64_t maxAgeMs = std::chrono::duration_cast<std::chrono::milliseconds>(limits.maxAge).count();
    for (;;) {
      auto id = lowest(d);
      if (!id) return std::nullopt;
      std::string name = entryFileName(*id);
      FileFacts facts;
      auto bytesRead = d.read(name, kMaxEntryFile, &facts);
      if (!bytesRead && bytesRead.error().kind() == platform::ErrorKind::notOpened) {
        auto still = d.stat(name);
        if (still || still.error().kind() != platform::ErrorKind::notOpened) {
          // There but not readable now (no descriptor left, permissions
          // changed by hand): the entry is not at fault, so it stays.
          return std::nullopt;
        }
        forget(*id, FileFacts{});  // vanished since it was seen
        continue;
      }
      // Looked at again on the open file: the name may have changed hands
      // since it was listed.
      std::optional<std::string> why;
      if (bytesRead) why = untrusted(facts);
      else if (facts.mode == 0 || untrusted(facts)) why = bytesRead.error().message();  // a link, a FIFO, ...
      if (why) {
        report(d, name, *why);
        ++lowId;
        continue;
      }
      tl::expected<Entry, platform::Error> entry =
          bytesRead ? decodeEntry(*bytesRead) : tl::expected<Entry, platform::Error>(tl::unexpect, bytesRead.error());
      if (entry && entry->id != *id)
        entry = platform::fail("holds entry " + std::to_string(entry->id) + ", not " + std::to_string(*id));
      if (!entry) {
        log.errorf("Skipped spool entry %s: %s", d.pathOf(name), entry.error());
        (void)d.remove(name);
        forget(*id, facts);
        ++dropped.corrupt;
        continue;
      }
      if (entry->collectTime < now - maxAgeMs) {
        (void)d.remove(name);
        forget(*id, facts);
        ++dropped.byAge;
        continue;
      }
      return std::move(*entry);
    }
  }

  tl::expected<std::uint64_t, platform::Error> write(const PrivateDirectory& d, std::int64_t collectTime,
                                                     std::string_view body) {
    auto id = freeId(d);
    if (!id) return platform::fail("spool " + d.path() + ": no ids left");
    const std::string temp = tempFileName(*id), name = entryFileName(*id);
    Entry e;
    e.id = *id;
    e.collectTime = collectTime;
    e.body.assign(body);
    const std::string bytesOut = encodeEntry(e);

    auto file = d.createPrivate(temp);
    if (!file) {
      // A temporary file of a write that failed before: not an entry.
      if (!d.remove(temp)) return tl::unexpected(file.error());
      file = d.createPrivate(temp);
      if (!file) return tl::unexpected(file.error());
    }
    auto undo = [&](const std::string& n, const platform::Error& err) {
      (void)d.remove(n);
      return tl::unexpected(err);
    };
    if (auto ok = platform::writeAll(file->get(), bytesOut, d.pathOf(temp)); !ok) return undo(temp, ok.error());
    if (auto ok = platform::syncFile(file->get(), d.pathOf(temp)); !ok) return undo(temp, ok.error());
    *file = platform::UniqueFd();
    auto facts = d.stat(temp);
    if (!facts) return undo(temp, facts.error());
    if (auto ok = d.rename(temp, name); !ok) return undo(temp, ok.error());
    // The entry counts only once its name is on disk too.
    if (auto ok = d.sync(); !ok) return undo(name, ok.error());
    if (*id == nextId) {
      ++nextId;
    } else {
      wrapFrom = *id + 1;
      lowId = std::min(lowId, *id);
    }
    ++entries;
    bytes += charge(*facts);
    return *id;
  }

  // Whether anything at all (an entry, a stray file, a link) has `id`'s
  // name; a name that cannot be looked at counts as taken.
  bool taken(const PrivateDirectory& d, std::uint64_t id) const {
    auto facts = d.stat(entryFileName(id));
    return facts || facts.error().kind() != platform::ErrorKind::notOpened;
  }

  // The id for the next entry: nextId, or past it when its name is taken
  // behind the store's back (a copy, a restore, a stray file), which is
  // never written over. With the ids used up, the lowest free one.
  std::optional<std::uint64_t> freeId(const PrivateDirectory& d) {
    if (nextId < kMaxId && taken(d, nextId)) {
      scan(d, lowId);  // an entry of our own there moves nextId past it
      while (nextId < kMaxId && taken(d, nextId)) ++nextId;
    }
    if (nextId < kMaxId) return nextId;
    // Each step passes one name that exists, so the search is as long as
    // the directory at most.
    while (wrapFrom < kMaxId && taken(d, wrapFrom)) ++wrapFrom;
    if (wrapFrom < kMaxId) return wrapFrom;
    wrapFrom = 1;  // looked at afresh on the next write
    return std::nullopt;
  }
};

DiskStore::DiskStore(std::string directory, Limits limits, platform::TimeSource& time, platform::Logger& log)
    : state_(std::make_unique<State>(std::move(directory), limits, time, log)) {
  std::lock_guard l(state_->mutex);
  (void)state_->openDir(false);
}

DiskStore::~DiskStore() = default;

tl::expected<std::uint64_t, platform::Error> DiskStore::append(std::int64_t collectTime, std::string_view body) {
  State& s = *state_;
  if (body.size() > kMaxBody)
    return platform::fail("spool entry of " + std::to_string(body.size()) + " bytes: larger than the cap of " +
                          std::to_string(kMaxBody) + " bytes");
  const std::uint64_t need = expectedCharge(kHeaderSize + body.size());
  if (need > s.limits.maxBytes)
    return platform::fail("spool entry of " + std::to_string(body.size()) + " bytes: does not fit within " +
                          std::to_string(s.limits.maxBytes) + " bytes");
  std::lock_guard l(s.mutex);
  auto d = s.openDir(true);
  if (!d) return tl::unexpected(d.error());
  (void)s.oldestValid(*d);  // drops what has grown too old
  // Room first: on a full disk the oldest entries make way for the newest.
  while (s.entries > 0 && s.bytes + need > s.limits.maxBytes)
    if (!s.dropOldest(*d)) break;
  auto id = s.write(*d, collectTime, body);
  if (!id) return id;
  // The file took more room than expected (larger blocks).
  while (s.entries > 1 && s.bytes > s.limits.maxBytes)
    if (!s.dropOldest(*d)) break;
  return id;
}

std::optional<Entry> DiskStore::oldest() {
  State& s = *state_;
  std::lock_guard l(s.mutex);
  auto d = s.openDir(false);
  if (!d) return std::nullopt;
  return s.oldestValid(*d);
}

tl::expected<void, platform::Error> DiskStore::remove(const Entry& entry) {
  State& s = *state_;
  if (entry.id == 0 || entry.id >= kMaxId) return platform::fail("no spool entry " + std::to_string(entry.id));
  std::lock_guard l(s.mutex);
  auto d = s.openDir(false);
  if (!d) {
    if (d.error().kind() == platform::ErrorKind::notOpened) return {};  // the whole spool is gone
    return tl::unexpected(d.error());
  }
  const std::string name = entryFileName(entry.id);
  auto facts = d->stat(name);
  if (!facts && facts.error().kind() == platform::ErrorKind::notOpened) return {};  // dropped meanwhile
  if (auto ok = d->remove(name); !ok) {
    if (ok.error().kind() == platform::ErrorKind::notOpened) return {};
    // The service has it: this run does not hand it out again (a read-only
    // spool would otherwise replay it over and over). A later start may
    // send it once more.
    if (entry.id == s.lowId) s.forget(entry.id, facts ? *facts : FileFacts{});
    return ok;
  }
  s.forget(entry.id, facts ? *facts : FileFacts{});
  return {};
}

Holding DiskStore::holding() const {
  State& s = *state_;
  std::lock_guard l(s.mutex);
  // Looked at afresh: a spool swapped or taken away since holds nothing
  // that could follow, and one put back is counted again.
  if (auto d = s.openDir(false)) (void)s.lowest(*d);
  return Holding{s.entries, s.bytes};
}

tl::expected<void, platform::Error> checkDirectory(const std::string& directory) {
  auto d = PrivateDirectory::open(directory, false);
  if (!d && d.error().kind() != platform::ErrorKind::notOpened) return tl::unexpected(d.error());
  return {};
}

Dropped DiskStore::takeDropped() {
  std::lock_guard l(state_->mutex);
  Dropped out = state_->dropped;
  state_->dropped = Dropped{};
  return out;
}

}  // namespace spool
