/*
 * Gives account folders a persistent identity and keeps a local record of which account a store's
 * values came from, with one digest per key. An identity is read from its file or made when that
 * file is missing. A record is built from the shown values, saved as JSON, and later compared key
 * by key with what the store shows then. Switching accounts makes sure both folders have
 * identities, checks that they differ, and only then exchanges the folders. The functions keep no
 * state in memory between calls; failures come back as errors, with a null error meaning success.
 */
#include "AccountIdentity.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>

#include "KeyValueFile.h"
#include "LinuxKeyValueStore.h"
#include "Posix.h"
#include "platform/NSJSONSerialization.h"

namespace platform::account {

namespace {

constexpr std::uint64_t kMaxIdentityFile = 4096;
// 16 shifted left by 20 is 16,777,216 bytes, or 16 MiB; a record grows with the number of keys,
// while an identity file is a single short line.
constexpr std::uint64_t kMaxRecordFile = 16u << 20;

// None of the accepted characters needs escaping in JSON, which lets ReadRecordAccount find the
// end of an id by searching for the next quote. The 128 limit also sizes that function's read
// buffer, so the two must change together.
bool validId(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_'))
      return false;
  return true;
}

NSErrorPtr parseId(const std::string& text, const std::string& path, std::string* id) {
  // Only the first line counts, with either line ending: "ab12 \r\nnote" yields "ab12" once the
  // trailing blank is trimmed. Leading blanks are kept and make the id invalid.
  std::string line = text.substr(0, text.find_first_of("\r\n"));
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.pop_back();
  if (!validId(line)) return NSError::posix(EINVAL, "The account identity " + path + " holds no valid id");
  *id = std::move(line);
  return nullptr;
}

// Whether `inner` is `outer` or lies below it, by their resolved paths.
bool within(const std::filesystem::path& inner, const std::filesystem::path& outer) {
  auto i = inner.begin();
  // Comparing whole path components keeps siblings apart: "/data/acct/old" is within "/data/acct",
  // but "/data/acct2" is not, although it starts with the same text.
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty() && std::next(o) == outer.end()) break;  // a trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

}  // namespace

NSErrorPtr ReadAccountId(int folder, const std::string& path, std::string* id) {
  std::string text;
  const std::string file = posix::JoinPath(path, kIdentityFile);
  if (NSErrorPtr error = posix::ReadFile(folder, kIdentityFile, file, &text, kMaxIdentityFile)) return error;
  return parseId(text, file, id);
}

NSErrorPtr ReadAccountId(const std::string& path, std::string* id) {
  std::string text;
  const std::string file = posix::JoinPath(path, kIdentityFile);
  if (NSErrorPtr error = posix::ReadFile(file, &text, kMaxIdentityFile)) return error;
  return parseId(text, file, id);
}

NSErrorPtr EnsureAccountId(const std::string& path, std::string* id, bool* created) {
  if (created) *created = false;
  NSErrorPtr error = ReadAccountId(path, id);
  // Only a missing file leads to a new identity. A damaged or unreadable one is returned as an
  // error, because replacing it would make the folder look like another account.
  if (!error || error->code() != ENOENT) return error;
  bool made = false;
  const std::string fresh = RandomHex(16);
  if ((error = posix::CreateFileExclusively(path, kIdentityFile, fresh + "\n", &made))) return error;
  if (made) {
    *id = fresh;
    if (created) *created = true;
    return nullptr;
  }
  // Another process made it first: its id is the account's.
  return ReadAccountId(path, id);
}

std::string ValueDigest(const Value& value) {
  std::optional<Value> tokens = kvfile::EncodeValue(value, nullptr);
  if (!tokens) return "-";  // nested too deep to be stored: never reaches any account
  std::uint64_t hash = 14695981039346656037ull;  // FNV-1a, 64 bits
  auto add = [&](unsigned char byte) {
    hash ^= byte;
    hash *= 1099511628211ull;
  };
  for (const Value& token : *tokens->asArray()) {
    const std::string_view text = token.asString().value_or(std::string_view{});
    for (unsigned char c : text) add(c);
    // The separator is also added after an empty or non-string token, so the number of tokens
    // affects the digest too.
    add(0);  // token boundary, so ["s:ab"] and ["s:a","b"] differ
  }
  // Sixteen digits and the terminating zero; the format pads with leading zeros, so digests have a
  // fixed width.
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
  return hex;
}

// A value that is not a dictionary gives a record without digests, the same as an empty store.
Record RecordOf(std::string account, const Value& shown) {
  Record record{std::move(account), {}};
  if (const Dictionary* values = shown.asDictionary())
    for (const auto& [key, value] : *values) record.digests.emplace(key, ValueDigest(value));
  return record;
}

std::vector<std::string> ChangedKeys(const Record& before, const Value& shown) {
  std::map<std::string, std::string, std::less<>> now = RecordOf({}, shown).digests;
  std::vector<std::string> changed;
  auto a = before.digests.begin();
  auto b = now.begin();
  // Walks both maps together, which works because they sort keys the same way. With digests {a:1,
  // b:2} before and {b:3, c:4} now, a is listed as gone, b as different and c as new; each key
  // comes out once, in order.
  while (a != before.digests.end() || b != now.end()) {
    if (b == now.end() || (a != before.digests.end() && a->first < b->first)) {
      changed.push_back(a++->first);
    } else if (a == before.digests.end() || b->first < a->first) {
      changed.push_back(b++->first);
    } else {
      if (a->second != b->second) changed.push_back(a->first);
      ++a;
      ++b;
    }
  }
  return changed;
}

// ReadRecordAccount expects format, account and keys in this order and without spaces. Changing
// the layout here makes it fall back to reading the whole file.
std::string EncodeRecord(const Record& record) {
  Dictionary keys;
  for (const auto& [key, digest] : record.digests) keys.set(key, Value::string(digest));
  Dictionary root;
  root.set("format", Value::integer(1));
  root.set("account", Value::string(record.account));
  root.set("keys", Value::dictionary(std::move(keys)));
  return NSJSONSerialization::dataWithJSONObject(Value::dictionary(std::move(root)), 0, nullptr).value_or("");
}

std::optional<Record> DecodeRecord(std::string_view text) {
  std::optional<Value> root = NSJSONSerialization::JSONObjectWithData(text, 0, nullptr);
  const Dictionary* top = root ? root->asDictionary() : nullptr;
  if (!top) return std::nullopt;
  const Value* format = top->find("format");
  const Value* account = top->find("account");
  const Value* keys = top->find("keys");
  if (!format || format->integerPayload() != 1 || !account || !account->asString() ||
      !validId(*account->asString()) || !keys || !keys->asDictionary())
    return std::nullopt;
  Record record{std::string(*account->asString()), {}};
  for (const auto& [key, digest] : *keys->asDictionary()) {
    // One digest that is not a string rejects the whole record, so callers never get a partial key
    // list.
    if (!digest.asString()) return std::nullopt;
    record.digests.emplace(key.str(), std::string(*digest.asString()));
  }
  return record;
}

NSErrorPtr ReadRecord(const std::string& path, Record* record) {
  std::string text;
  if (NSErrorPtr error = posix::ReadFile(path, &text, kMaxRecordFile)) return error;
  std::optional<Record> decoded = DecodeRecord(text);
  if (!decoded) return NSError::posix(EINVAL, "The account record " + path + " is damaged");
  *record = std::move(*decoded);
  return nullptr;
}

NSErrorPtr WriteRecord(const std::string& path, const Record& record) {
  const std::filesystem::path file(path);
  const std::string folder = file.parent_path().string();
  if (NSErrorPtr error = posix::MakeDirectories(folder, 0700)) return error;
  return posix::WriteFileAtomically(folder, file.filename().string(), EncodeRecord(record));
}

NSErrorPtr ReadRecordAccount(const std::string& path, std::string* account) {
  static constexpr std::string_view kHead = "{\"format\":1,\"account\":\"";
  static constexpr std::string_view kAfterId = "\",\"keys\":{";
  std::string head;
  {
    // O_NONBLOCK keeps the open from hanging on a named pipe, and O_NOFOLLOW refuses a symbolic
    // link as the last path component. The type is then checked on the open descriptor, so it
    // describes the very file that is read.
    posix::UniqueFd fd(posix::Open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd) return NSError::posix(errno, "Could not open " + path);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return NSError::posix(errno, "Could not read " + path);
    if (S_ISDIR(st.st_mode)) return NSError::posix(EISDIR, "Could not read " + path);
    if (!S_ISREG(st.st_mode)) return NSError::posix(EINVAL, "Not a regular file: " + path);
    // Enough for the head, the longest id and what follows it.
    head.resize(kHead.size() + 128 + kAfterId.size());
    std::size_t got = 0;
    // A read may return fewer bytes than asked for, so this continues until the buffer is full or
    // the file ends; a small record is shorter than the buffer.
    while (got < head.size()) {
      const ssize_t n = posix::PRead(fd.get(), head.data() + got, head.size() - got, static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return NSError::posix(errno, "Could not read " + path);
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    // Drops the unread zero bytes so that they cannot be taken for file content.
    head.resize(got);
  }
  std::string_view rest(head);
  if (rest.starts_with(kHead)) {
    rest.remove_prefix(kHead.size());
    const std::size_t end = rest.find('"');
    // The id must be followed directly by the start of the key list; anything else goes to the
    // full decode below.
    if (end != std::string_view::npos && validId(rest.substr(0, end)) && rest.substr(end).starts_with(kAfterId)) {
      *account = std::string(rest.substr(0, end));
      return nullptr;
    }
  }
  Record record;
  if (NSErrorPtr error = ReadRecord(path, &record)) return error;
  *account = std::move(record.account);
  return nullptr;
}

NSErrorPtr WriteRecordIfChanged(const std::string& path, const Record& record) {
  const std::string text = EncodeRecord(record);
  std::string onDisk;
  // Any read failure, including a missing file, counts as changed and leads to a write.
  if (!posix::ReadFile(path, &onDisk, kMaxRecordFile) && onDisk == text) return nullptr;
  onDisk = std::string();
  const std::filesystem::path file(path);
  const std::string folder = file.parent_path().string();
  if (NSErrorPtr error = posix::MakeDirectories(folder, 0700)) return error;
  return posix::WriteFileAtomically(folder, file.filename().string(), text);
}

NSErrorPtr SwitchAccountFolder(const std::string& account, const std::string& keep, std::string* previous,
                               std::string* current) {
  std::error_code ec;
  // The weakly canonical form resolves links yet accepts a path whose last parts do not exist, as
  // `keep` may not exist yet.
  const std::filesystem::path a = std::filesystem::weakly_canonical(account, ec);
  if (ec) return NSError::posix(ec.value(), "Could not resolve the account folder " + account);
  const std::filesystem::path k = std::filesystem::weakly_canonical(keep, ec);
  if (ec) return NSError::posix(ec.value(), "Could not resolve " + keep);
  struct stat st {};
  if (::stat(account.c_str(), &st) != 0) return NSError::posix(errno, "No account folder at " + account);
  if (!S_ISDIR(st.st_mode)) return NSError::posix(ENOTDIR, "The account folder " + account + " is not a folder");
  if (within(k, a) || within(a, k))
    return NSError::posix(EINVAL, keep + " is the account folder " + account + ", inside it or around it");
  if (NSErrorPtr error = EnsureAccountId(account, previous)) return error;

  // lstat does not follow links, so a `keep` that is a symbolic link is refused as not being a
  // folder, even when it points to one.
  const bool exists = ::lstat(keep.c_str(), &st) == 0;
  if (exists && !S_ISDIR(st.st_mode)) return NSError::posix(ENOTDIR, keep + " is not a folder");
  if (!exists) {
    if (errno != ENOENT) return NSError::posix(errno, "Could not look at " + keep);
    // A new, empty account: its folder with a fresh identity, then put in place.
    if (posix::Mkdir(keep.c_str(), 0700) != 0) return NSError::posix(errno, "Could not make " + keep);
  }
  // If a later step fails, a newly made `keep` stays with its id, and a repeated call picks it up
  // as an existing account.
  if (NSErrorPtr error = EnsureAccountId(keep, current)) return error;
  if (*current == *previous)
    return NSError::posix(EEXIST, keep + " holds the same account (" + *current + ") as " + account);
  // The exchange needs both names to exist, hence the folder made above. It comes last, so an
  // earlier failure leaves the account folder where it was, and neither path is ever without a
  // folder during the swap.
  if (posix::RenameAt(AT_FDCWD, account.c_str(), AT_FDCWD, keep.c_str(), RENAME_EXCHANGE) != 0)
    return NSError::posix(errno, "Could not exchange " + account + " and " + keep);
  return nullptr;
}

}  // namespace platform::account
