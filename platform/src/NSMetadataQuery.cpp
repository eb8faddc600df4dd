/*
 * Runs a live file query: a source delivers snapshots of items, possibly on its own thread, and
 * the main thread filters them and announces the outcome. startQuery() gives the source a handler
 * that stores a snapshot in the shared State and calls State::schedule(), whose main-queue task
 * hands it to apply(). There the predicate picks the items, results_ is replaced and a
 * notification is posted. The State mutex guards what both threads touch, and the generation
 * number tells one run from the next. A predicate must be set before startQuery().
 */
#include "platform/NSMetadataQuery.h"

#include <mutex>

#include "platform/MainQueue.h"
#include "platform/NSFileManager.h"
#include "platform/NSLog.h"
#include "platform/NSNotificationCenter.h"
#include "platform/Platform.h"

namespace platform {

// ---- Items ----

std::optional<Value> NSMetadataItem::valueForAttribute(std::string_view key) const {
  // An attribute the item lacks and a key not listed here both give nullopt, so callers cannot
  // tell them apart.
  if (key == NSMetadataItemFSNameKey) return fsName ? std::optional(Value::string(*fsName)) : std::nullopt;
  if (key == NSMetadataUbiquitousItemIsDownloadedKey)
    return isDownloaded ? std::optional(Value::boolean(*isDownloaded)) : std::nullopt;
  if (key == NSMetadataItemFSContentChangeDateKey)
    return contentChangeDate ? std::optional(Value::date(*contentChangeDate)) : std::nullopt;
  if (key == NSMetadataItemPathKey) return path ? std::optional(Value::string(*path)) : std::nullopt;
  if (key == NSMetadataUbiquitousItemIsUploadedKey)
    return isUploaded ? std::optional(Value::boolean(*isUploaded)) : std::nullopt;
  return std::nullopt;
}

// ---- Predicates ----

namespace {

// Base letters of U+00C0–U+017F without their marks; '*' keeps the letter as it is.
constexpr std::string_view kLatin1Bases = "AAAAAA*CEEEEIIII*NOOOOO*OUUUUY**aaaaaa*ceeeeiiii*nooooo*ouuuuy*y";
constexpr std::string_view kExtendedABases =
    "AaAaAaCcCcCcCcDdDdEeEeEeEeEeGgGgGgGgHhHhIiIiIiIiI***JjKk*LlLlLlLlLlNnNnNn***OoOoOo**RrRrRrSsSsSsSsTtTtTtUuUuUuUuUuUuWwYyYZzZzZz*";
// The tables are indexed by distance from the start of their range, so a missing letter would
// shift the later ones and let the last index run past the end.
static_assert(kLatin1Bases.size() == 0x100 - 0xC0);
static_assert(kExtendedABases.size() == 0x180 - 0x100);

char32_t withoutMark(char32_t c) {
  char base = '*';
  // For example, U+00E9 gives index 0xE9 - 0xC0 = 41, which holds 'e'.
  if (c >= 0xC0 && c < 0x100) base = kLatin1Bases[c - 0xC0];
  else if (c >= 0x100 && c < 0x180) base = kExtendedABases[c - 0x100];
  return base == '*' ? c : static_cast<char32_t>(base);
}

char32_t lowerCase(char32_t c) {
  if (c >= 'A' && c <= 'Z') return c + 0x20;
  if (c < 0xC0) return c;
  // Capitals here lie 0x20 below their small letters; 0xD7 is the multiplication sign in their
  // midst and has no case.
  if (c <= 0xDE) return c == 0xD7 ? c : c + 0x20;
  if (c < 0x100) return c;
  // Capital and small letter alternate, and parity is counted from lo because some runs start at
  // an odd code. U+0141 in the run from 0x139 is at distance 8, so it is a capital and becomes
  // U+0142.
  auto pairEvenUpper = [&](char32_t lo, char32_t hi) { return c >= lo && c <= hi && (c - lo) % 2 == 0; };
  if (pairEvenUpper(0x100, 0x12F) || pairEvenUpper(0x132, 0x137) || pairEvenUpper(0x139, 0x148) ||
      pairEvenUpper(0x14A, 0x177) || pairEvenUpper(0x179, 0x17E))
    return c + 1;
  if (c == 0x130) return U'i';
  if (c == 0x178) return 0xFF;
  if (c == 0x17F) return U's';
  return c;
}

// Decodes UTF-8; a byte that does not start a valid sequence stands for itself in the private
// range U+F700 + byte, so it can only match itself or a wildcard.
std::u32string decode(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    auto b = static_cast<unsigned char>(text[i]);
    // The leading bits give the sequence length; 0 marks a continuation byte or another byte that
    // cannot start one. For C3 A9 the length is 2, the first byte leaves 3, and (3 << 6) | 0x29
    // gives U+00E9.
    std::size_t length = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    char32_t c = length == 1 ? b : length == 2 ? (b & 0x1F) : length == 3 ? (b & 0x0F) : (b & 0x07);
    bool valid = length != 0 && i + length <= text.size();
    for (std::size_t k = 1; valid && k < length; ++k) {
      auto cont = static_cast<unsigned char>(text[i + k]);
      if ((cont & 0xC0) != 0x80) valid = false;
      c = (c << 6) | (cont & 0x3F);
    }
    if (valid && length > 1) {
      // Indexed by length, this rejects characters written in more bytes than they need: C0 AF
      // would decode to 0x2F, below the minimum 0x80. Surrogates and values past U+10FFFF are
      // refused too.
      static constexpr char32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
      valid = c >= minimum[length] && c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF);
    }
    if (!valid) {
      // Only the first byte is replaced and skipped, so the bytes after it are decoded afresh. A
      // text ending in the cut-off sequence E2 82 yields U+F7E2 and U+F782.
      out.push_back(0xF700 + b);
      ++i;
    } else {
      out.push_back(c);
      i += length;
    }
  }
  return out;
}

std::u32string fold(std::string_view text, bool caseInsensitive, bool diacriticInsensitive) {
  std::u32string out = decode(text);
  // Each character is replaced by exactly one other, so the length stays the same and '?' counts
  // code points, not bytes.
  for (char32_t& c : out) {
    if (diacriticInsensitive) c = withoutMark(c);
    if (caseInsensitive) c = lowerCase(c);
  }
  return out;
}

// Wildcard match: '*' any run, '?' one character. Linear backtracking to the last star.
bool wildcardMatch(const std::u32string& pattern, const std::u32string& text) {
  std::size_t p = 0, t = 0, star = std::u32string::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == U'?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == U'*') {
      star = p++;
      resume = t;
    } else if (star != std::u32string::npos) {
      // On a mismatch the last star takes one more character and matching resumes after it. With
      // "a*c" and "abcc", the star first takes nothing, then "b", then "bc", and the final "c"
      // matches.
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == U'*') ++p;
  // The text is used up here, so anything but stars left in the pattern means no match.
  return p == pattern.size();
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

}  // namespace

// The folded form is made once, as evaluateWithObject() needs it for every item. It is built from
// the member because the parameter has been moved from, so pattern_ must be declared before
// foldedPattern_ in the class.
NSPredicate::NSPredicate(std::string key, std::string pattern, bool caseInsensitive, bool diacriticInsensitive)
    : key_(std::move(key)),
      pattern_(std::move(pattern)),
      foldedPattern_(fold(pattern_, caseInsensitive, diacriticInsensitive)),
      caseInsensitive_(caseInsensitive),
      diacriticInsensitive_(diacriticInsensitive) {}

// Accepts this one form, such as "%K LIKE[cd] %@", with the key as first argument and the pattern
// as second; anything else gives nullptr. The key itself is not checked here.
std::shared_ptr<const NSPredicate> NSPredicate::predicateWithFormatArguments(std::string_view format,
                                                                             std::vector<std::string> arguments) {
  // "%K like[flags] %@", spaces around the parts allowed, the operator in any case.
  std::string_view rest = trim(format);
  if (arguments.size() != 2 || rest.substr(0, 2) != "%K") return nullptr;
  rest = trim(rest.substr(2));
  if (rest.size() < 4) return nullptr;
  std::string op(rest.substr(0, 4));
  for (char& c : op) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 0x20 : c);
  if (op != "like") return nullptr;
  rest.remove_prefix(4);
  bool caseInsensitive = false, diacriticInsensitive = false;
  if (!rest.empty() && rest.front() == '[') {
    auto close = rest.find(']');
    if (close == std::string_view::npos) return nullptr;
    for (char flag : rest.substr(1, close - 1)) {
      if (flag == 'c') caseInsensitive = true;
      else if (flag == 'd') diacriticInsensitive = true;
      else return nullptr;
    }
    rest.remove_prefix(close + 1);
  } else if (rest.empty() || rest.front() != ' ') {
    // Without flags a space must follow the operator, so "like%@" is refused while "like[c]%@" is
    // accepted.
    return nullptr;
  }
  if (trim(rest) != "%@") return nullptr;
  return std::make_shared<const NSPredicate>(std::move(arguments[0]), std::move(arguments[1]), caseInsensitive,
                                             diacriticInsensitive);
}

bool NSPredicate::evaluateWithObject(const NSMetadataItem& item) const {
  // The text attributes are read in place: a query filters every item after every change.
  const std::optional<std::string>* text = key_ == NSMetadataItemFSNameKey ? &item.fsName
                                           : key_ == NSMetadataItemPathKey ? &item.path
                                                                           : nullptr;
  // Only name and path can be matched; another key, or an item without that text, fails even
  // against a lone "*".
  if (!text || !text->has_value()) return false;
  if (foldedPattern_.size() == 1 && foldedPattern_[0] == U'*') return true;
  return wildcardMatch(foldedPattern_, fold(**text, caseInsensitive_, diacriticInsensitive_));
}

// Shows the pattern as it was given, not its folded form.
std::string NSPredicate::predicateFormat() const {
  std::string flags;
  if (caseInsensitive_) flags += 'c';
  if (diacriticInsensitive_) flags += 'd';
  return key_ + " LIKE" + (flags.empty() ? "" : "[" + flags + "]") + " \"" + pattern_ + "\"";
}

// ---- Queries ----

struct NSMetadataQuery::State {
  // Shared with the source's thread.
  std::mutex mutex;
  std::uint64_t generation = 0;  // changes at every start and stop; older snapshots are dropped
  // Holds one snapshot: a newer one replaces one not yet applied, so a burst of changes can end in
  // a single update.
  MetadataQuerySource::Snapshot pending;
  bool applyScheduled = false;

  // Main thread only.
  NSMetadataQuery* owner = nullptr;
  // startQuery() sets started and clears stopped, and stopQuery() does the reverse; both are false
  // until the first start.
  bool started = false;
  bool gathering = false;
  bool stopped = false;
  bool updatesEnabled = true;

  // Whether the query has been started, and so shares its state with the main thread.
  bool everStarted() const { return started || stopped; }

  // Submits a main-queue task that applies the pending snapshot of that generation, unless one
  // is already on its way. Any thread.
  static void schedule(const std::shared_ptr<State>& state, std::uint64_t generation) {
    {
      std::lock_guard lock(state->mutex);
      if (state->generation != generation || !state->pending || state->applyScheduled) return;
      state->applyScheduled = true;
    }
    // The task holds the state weakly, so a queued task does not prolong its life. The owner is
    // checked as well, because a source callback may still hold the state after the query is
    // destroyed.
    DispatchAsyncMain([weak = std::weak_ptr<State>(state), generation] {
      auto s = weak.lock();
      if (!s || !s->owner) return;
      MetadataQuerySource::Snapshot next;
      {
        std::lock_guard lock(s->mutex);
        s->applyScheduled = false;
        if (s->generation != generation) return;
        // The snapshot stays in pending for enableUpdates() to schedule. The first result of a run
        // is let through even with updates disabled.
        if (!s->gathering && !s->updatesEnabled) return;  // held back until enableUpdates
        next = std::move(s->pending);
      }
      // The mutex is released by now. apply() posts a notification whose handlers may call
      // stopQuery(), which locks the same non-recursive mutex.
      if (next) s->owner->apply(std::move(next));
    });
  }
};

std::unique_ptr<NSMetadataQuery> NSMetadataQuery::create() {
  // Callers must be ready for nullptr when the class is not available.
  if (!NSClassFromString("NSMetadataQuery")) return nullptr;
  return std::make_unique<NSMetadataQuery>(NSFileManager::defaultManager().newMetadataQuerySource());
}

NSMetadataQuery::NSMetadataQuery(std::unique_ptr<MetadataQuerySource> source)
    : source_(std::move(source)), state_(std::make_shared<State>()) {
  state_->owner = this;
}

NSMetadataQuery::~NSMetadataQuery() {
  // A query that was started has main-queue tasks that may be running on the main thread now.
  if (state_->everStarted()) PLATFORM_DCHECK_MAIN_THREAD();
  // The source is stopped before the owner is cleared. A query that was never started has no
  // tasks, so it may be destroyed on another thread.
  if (state_->started) stopQuery();
  state_->owner = nullptr;
}

void NSMetadataQuery::setSearchScopes(std::vector<std::string> scopes) {
  if (state_->everStarted()) PLATFORM_DCHECK_MAIN_THREAD();
  scopes_ = std::move(scopes);
}

void NSMetadataQuery::setPredicate(NSPredicatePtr predicate) {
  if (state_->everStarted()) PLATFORM_DCHECK_MAIN_THREAD();  // the main thread filters with it
  predicate_ = std::move(predicate);
}

bool NSMetadataQuery::startQuery() {
  if (!IsMainThread()) {
    NSLog("NSMetadataQuery: startQuery must be called on the main thread");
    return false;
  }
  // A stopped query may be started again, but a running one is left as it is and the call returns
  // false.
  if (state_->started || !predicate_ || !source_) return false;
  std::uint64_t generation;
  {
    std::lock_guard lock(state_->mutex);
    generation = ++state_->generation;
    state_->pending.reset();
  }
  state_->started = true;
  state_->gathering = true;
  state_->stopped = false;
  std::weak_ptr<State> weak = state_;
  // The mutex is not held during this call, so a source may deliver from within start(). The
  // handler captures the state weakly instead of this, as it can run on another thread while the
  // query goes away.
  source_->start(scopes_, [weak, generation](MetadataQuerySource::Snapshot snapshot) {
    auto state = weak.lock();
    if (!state) return;
    {
      std::lock_guard lock(state->mutex);
      // A snapshot from a run that has since been stopped is dropped.
      if (state->generation != generation) return;
      state->pending = std::move(snapshot);
    }
    State::schedule(state, generation);
  });
  return true;
}

void NSMetadataQuery::apply(MetadataQuerySource::Snapshot snapshot) {
  PLATFORM_DCHECK_MAIN_THREAD();
  // Keep the source's list when every item matches; copy the matching ones otherwise.
  const auto& all = *snapshot;
  std::size_t i = 0;
  while (i < all.size() && predicate_->evaluateWithObject(*all[i])) ++i;
  if (i == all.size()) {
    results_ = std::move(snapshot);
  } else {
    auto filtered =
        std::make_shared<std::vector<NSMetadataItemPtr>>(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(i));
    // The first ++i steps over the item that failed. If item 2 of 5 is the first to fail, items 0
    // and 1 were copied and 3 and 4 are still to be tested.
    for (++i; i < all.size(); ++i)
      if (predicate_->evaluateWithObject(*all[i])) filtered->push_back(all[i]);
    results_ = std::move(filtered);
  }
  bool wasGathering = state_->gathering;
  // Cleared before posting, so handlers already see the finished state and the new results; the
  // saved value picks the notification.
  state_->gathering = false;
  NSNotificationCenter::defaultCenter().postNotificationName(
      wasGathering ? NSMetadataQueryDidFinishGatheringNotification : NSMetadataQueryDidUpdateNotification,
      static_cast<const void*>(this));
}

void NSMetadataQuery::stopQuery() {
  PLATFORM_DCHECK_MAIN_THREAD();
  if (!state_->started) return;
  // Whatever the source stores up to the lock below is cleared there, and later deliveries fail
  // the generation check. The results stay readable after the stop.
  source_->stop();
  {
    std::lock_guard lock(state_->mutex);
    ++state_->generation;
    state_->pending.reset();
  }
  state_->started = false;
  state_->gathering = false;
  state_->stopped = true;
}

bool NSMetadataQuery::isStarted() const noexcept {
  PLATFORM_DCHECK_MAIN_THREAD();
  return state_->started;
}
bool NSMetadataQuery::isGathering() const noexcept {
  PLATFORM_DCHECK_MAIN_THREAD();
  return state_->gathering;
}
bool NSMetadataQuery::isStopped() const noexcept {
  PLATFORM_DCHECK_MAIN_THREAD();
  return state_->stopped;
}

void NSMetadataQuery::disableUpdates() {
  PLATFORM_DCHECK_MAIN_THREAD();
  state_->updatesEnabled = false;
}

// Changes held back meanwhile show up as one update with the newest snapshot; with nothing
// pending, schedule() does nothing.
void NSMetadataQuery::enableUpdates() {
  PLATFORM_DCHECK_MAIN_THREAD();
  if (state_->updatesEnabled) return;
  state_->updatesEnabled = true;
  std::uint64_t generation;
  {
    std::lock_guard lock(state_->mutex);
    generation = state_->generation;
  }
  State::schedule(state_, generation);
}

std::size_t NSMetadataQuery::resultCount() const noexcept {
  PLATFORM_DCHECK_MAIN_THREAD();
  return results_ ? results_->size() : 0;
}

NSMetadataItemPtr NSMetadataQuery::resultAtIndex(std::size_t index) const {
  PLATFORM_DCHECK_MAIN_THREAD();
  // Also covers the time before the first snapshot is applied, when there is no list yet.
  if (!results_ || index >= results_->size()) return nullptr;
  return (*results_)[index];
}

std::string NSMetadataQuery::description() const {
  PLATFORM_DCHECK_MAIN_THREAD();
  std::string out = "<NSMetadataQuery";
  if (predicate_) out += " predicate: " + predicate_->predicateFormat();
  // Gathering is tested first because a gathering query is also started.
  out += state_->gathering ? " gathering" : state_->started ? " started" : state_->stopped ? " stopped" : " idle";
  out += " results: " + std::to_string(resultCount()) + ">";
  return out;
}

}  // namespace platform
