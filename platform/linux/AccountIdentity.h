#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Export.h"
#include "platform/NSError.h"
#include "platform/Value.h"

// Which account an account folder belongs to, and which account this device's values last came
// from.
//
// An account folder holds its identity in <account>/.account-id: one line, a random id of 32
// lower-case hex digits. The first device that finds the file missing makes it (a temporary
// file renamed into place without replacing, so concurrent first launches on one machine agree
// on the id that landed first, and a reader never sees a half-written file). A folder whose
// identity file names another id than before is another account's, whatever path it is at.
//
// Each device records, per store, the account its values came from and a digest of every value
// the store showed (a local file under the state folder, never in the account). A store that
// finds another account than the one recorded compares the digests with what the new account
// holds, and lists exactly the keys whose value differs.
namespace platform::account {

inline constexpr const char* kIdentityFile = ".account-id";

// The id in the identity file of the account folder opened as `folder` (`path` names it in
// errors): ENOENT when there is none, EINVAL when the file holds no valid id (1 to 128 ASCII
// letters, digits, '-' or '_' on its first line).
PLATFORM_EXPORT NSErrorPtr ReadAccountId(int folder, const std::string& path, std::string* id);
// The same for the account folder at a path (which may be a link the user made).
PLATFORM_EXPORT NSErrorPtr ReadAccountId(const std::string& path, std::string* id);
// The account folder's id, made if it has none (the folder itself must exist); *created tells
// whether this call made it.
PLATFORM_EXPORT NSErrorPtr EnsureAccountId(const std::string& path, std::string* id, bool* created = nullptr);

// A digest of a value that tells every two different stored values apart (16 hex digits of a
// 64-bit hash of the value's tokens as a device file holds them).
PLATFORM_EXPORT std::string ValueDigest(const Value& value);

// What a device records of the account its store's values came from.
struct Record {
  std::string account;                                     // the account folder's id
  std::map<std::string, std::string, std::less<>> digests;  // per shown key, ValueDigest of its value
};
// The record of a store's shown values (a dictionary) for an account.
PLATFORM_EXPORT Record RecordOf(std::string account, const Value& shown);
// The keys whose value differs between a record and what a store now shows (a dictionary): in
// one of them only, or with another value. Sorted.
PLATFORM_EXPORT std::vector<std::string> ChangedKeys(const Record& before, const Value& shown);

// The record's file text, {"format":1,"account":"<id>","keys":{"<key>":"<digest>",…}}, and back
// (no value when the text is not such a record).
PLATFORM_EXPORT std::string EncodeRecord(const Record& record);
PLATFORM_EXPORT std::optional<Record> DecodeRecord(std::string_view text);
// Reads and writes (atomically, the folder made if missing) a record file. ReadRecord: ENOENT
// when there is none, EINVAL when it is not a record.
PLATFORM_EXPORT NSErrorPtr ReadRecord(const std::string& path, Record* record);
PLATFORM_EXPORT NSErrorPtr WriteRecord(const std::string& path, const Record& record);
// The account a record file names, from the head of the file where EncodeRecord puts it, so that
// a launch on the recorded account reads none of the digests; a file laid out otherwise is read
// whole. ENOENT when there is none, EINVAL when it is not a record (of the head, when only the
// head is read: what follows is looked at when the record is next compared or decoded).
PLATFORM_EXPORT NSErrorPtr ReadRecordAccount(const std::string& path, std::string* account);
// WriteRecord, unless the file holds the record's text already: a record that did not change
// costs a read instead of a write and two syncs.
PLATFORM_EXPORT NSErrorPtr WriteRecordIfChanged(const std::string& path, const Record& record);

// Makes the account folder at `account` another account, keeping the one it holds at `keep`:
// when `keep` names a folder (another account; one without an identity gets a new one), the two
// are exchanged in one step; when nothing is at `keep`, a new empty account with a new id is made
// there first and then exchanged. Both must be on one file system and neither inside the other.
// *previous and *current are the ids before and after. EINVAL for a `keep` that is the account
// folder, inside it or around it, EEXIST for one that holds the same account, ENOTDIR for a
// `keep` that is not a folder, ENOENT when there is no account folder.
PLATFORM_EXPORT NSErrorPtr SwitchAccountFolder(const std::string& account, const std::string& keep,
                                               std::string* previous, std::string* current);

}  // namespace platform::account
