// SPDX-License-Identifier: MIT
#include "process/attribute_processing.h"

#include <cstring>

#include "finder/file_finder.h"
#include "finder/wide_text.h"
#include "process/output.h"

using namespace platform;

namespace {

const size_t kMessageBufferSize = 256;
const char kNoMessageText[] = "No message text is available for this error.";

// The attribute column: A R S H d, a dash for each clear bit.
void FillAttributeColumn(DWORD word, char column[6]) {
  static const struct {
    DWORD bit;
    char letter;
  } kColumn[] = {{FILE_ATTRIBUTE_ARCHIVE, 'A'},
                 {FILE_ATTRIBUTE_READONLY, 'R'},
                 {FILE_ATTRIBUTE_SYSTEM, 'S'},
                 {FILE_ATTRIBUTE_HIDDEN, 'H'},
                 {FILE_ATTRIBUTE_DIRECTORY, 'd'}};
  for (size_t i = 0; i < 5; ++i) column[i] = (word & kColumn[i].bit) ? kColumn[i].letter : '-';
  column[5] = 0;
}

// Builds "%6s  %S" for the column and the path into `line`; returns its length.
// The column is five letters, or empty for an entry whose word was not read.
size_t FormatEntryLine(const char* column, const WCHAR* path, char* line, size_t capacity) {
  if (column[0] == 0) {
    memcpy(line, "        ", 8);
  } else {
    line[0] = ' ';
    memcpy(line + 1, column, 5);
    memcpy(line + 6, "  ", 2);
  }
  return 8 + NarrowForOutput(path, WideLength(path), line + 8, capacity - 8);
}

// The system's one-line text for `error`, or a fixed text when it has none, so
// that a stale buffer is never shown.
void FetchMessageText(DWORD error, char* text) {
  DWORD length =
      FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_MAX_WIDTH_MASK, nullptr, error,
                     LANG_USER_DEFAULT, text, static_cast<DWORD>(kMessageBufferSize), nullptr);
  if (length == 0 || length >= kMessageBufferSize) {
    memcpy(text, kNoMessageText, sizeof kNoMessageText);
  } else {
    text[length] = 0;
  }
}

void PrintEntry(const char* column, const WCHAR* path, bool failed, DWORD error) {
  char line[NARROW_PATH_CAPACITY + 32];
  size_t length = FormatEntryLine(column, path, line, NARROW_PATH_CAPACITY + 8);
  if (!failed) {
    line[length++] = '\n';
    WriteStandardOutput(line, length);
    return;
  }
  char text[kMessageBufferSize];
  FetchMessageText(error, text);
  line[length] = 0;
  PrintStandardOutput("%s - error 0x%08lX: %s\n\n", line, static_cast<unsigned long>(error), text);
}

void PrintResolveError(const char* spec, const WCHAR* path, DWORD status) {
  char narrow[NARROW_PATH_CAPACITY];
  narrow[0] = 0;
  if (path != nullptr) NarrowForOutput(path, WideLength(path), narrow, sizeof narrow);
  PrintStandardOutput("Error resolving filename '%s%s' - status = %lu\n", spec, narrow,
                      static_cast<unsigned long>(status));
}

// Reads, changes when asked and lists one reported entry; false when its
// word could not be read or written (under /D a file's failure is not listed,
// but it is a failure all the same).
bool ProcessEntry(const WCHAR* path, const RunSettings& settings) {
  char column[6] = "";
  bool readFailed = false;
  bool writeFailed = false;
  DWORD error = 0;

  DWORD word = GetFileAttributesW(path);
  if (word == INVALID_FILE_ATTRIBUTES) {
    readFailed = true;
    error = GetLastError();
  } else {
    if (settings.modifyMode) {
      DWORD changed = (word | settings.setMask) & settings.clearMask;
      // A flag whose two places disagree shows what one of them says; a
      // clause that names it writes it all the same, so that both places
      // say what was asked.
      DWORD named = settings.setMask | ~settings.clearMask;
      bool mends = (GetDisagreeingAttributes(path) & named) != 0;
      if ((changed != word || mends) && !SetFileAttributesW(path, changed)) {
        writeFailed = true;
        error = GetLastError();
      }
      word = changed;  // the column shows the requested word, written or not
    }
    FillAttributeColumn(word, column);
    // Under /D files are still changed; they are only kept out of the listing.
    if (!(word & FILE_ATTRIBUTE_DIRECTORY) && settings.dirsOnly) return !writeFailed;
  }

  bool failed = readFailed || writeFailed;
  if (settings.verbose || !settings.modifyMode || failed) PrintEntry(column, path, failed, error);
  return !failed;
}

// Walks the filespec: every entry it reports is processed in its place, and
// every failed step of the walk is reported there.
void WalkFilespec(const char* spec, const RunSettings& settings, FilespecOutcome* outcome) {
  FileFinder finder(settings.recurse);
  const WCHAR* name = nullptr;
  DWORD status = finder.First(spec, &name);
  if (status != ERROR_SUCCESS && !IsQuietEnd(status)) {
    ++outcome->failures;
    // A failure of one entry, or of a subdirectory met when nothing matched in
    // the filespec's own directory, is reported like any later one and the
    // walk goes on; only a failure of the filespec itself ends it.
    if (!finder.CanGoOnAfterFirst()) {
      PrintResolveError(spec, nullptr, status);
      return;
    }
    PrintResolveError("", name, status);
    status = finder.Next(&name);
  }
  for (;;) {
    while (status != ERROR_SUCCESS) {
      if (IsQuietEnd(status)) return;
      ++outcome->failures;
      PrintResolveError("", name, status);
      status = finder.Next(&name);
    }
    // Once the run is to end by a signal, only the changes already made
    // are reported, each in its place.
    DWORD step = EndingSignalCame() ? StepAfterEndingSignal(name) : WALK_GO_ON;
    if (step == WALK_END) return;
    if (step == WALK_GO_ON) {
      ++outcome->entries;
      if (!ProcessEntry(name, settings)) ++outcome->failures;
    }
    status = finder.Next(&name);
  }
}

}  // namespace

void ProcessFilespec(const char* spec, const RunSettings& settings, FilespecOutcome* outcome) {
  if (EndingSignalCame()) {
    outcome->stopped = true;
    return;
  }
  if (settings.verbose) PrintStandardOutput("Processing filespec '%s'\n", spec);
  WalkPlan plan = {settings.modifyMode != 0, settings.setMask, settings.clearMask,
                   settings.recurse != 0};
  PrepareWalk(plan);
  WalkFilespec(spec, settings, outcome);
  FinishWalk();
  if (EndingSignalCame()) outcome->stopped = true;
}
