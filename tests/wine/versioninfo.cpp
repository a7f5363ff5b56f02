// SPDX-License-Identifier: MIT
// versioninfo EXE [NAME...]
//
// Prints the version record of EXE as the system reads it, through
// GetFileVersionInfoW and VerQueryValueW, one "key=value" line per entry:
//   FILEVERSION=a.b.c.d and PRODUCTVERSION=a.b.c.d from the fixed part,
//   Translation=llllcccc for each language and code page pair listed,
//   then NAME=value for each string entry of the first pair's table, either
//   the NAMEs given or the usual ones plus Author, Contact and License.
// An entry the table lacks is left out. Values are printed as UTF-8.
// Exit code: 0 when the record was read, 1 on a usage error, 2 when EXE has
// no version record (the system's error number goes to standard error).
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

namespace {

const wchar_t* const kDefaultNames[] = {
    L"CompanyName",    L"FileDescription",  L"FileVersion", L"InternalName",
    L"LegalCopyright", L"OriginalFilename", L"ProductName", L"ProductVersion",
    L"Comments",       L"Author",           L"Contact",     L"License",
};

void PrintUtf8(const wchar_t* text) {
  char buffer[4096];
  int bytes = WideCharToMultiByte(CP_UTF8, 0, text, -1, buffer, sizeof(buffer), nullptr, nullptr);
  if (bytes > 0)
    fwrite(buffer, 1, static_cast<size_t>(bytes - 1), stdout);
}

bool Widen(const char* narrow, wchar_t* wide, int capacity) {
  return MultiByteToWideChar(CP_ACP, 0, narrow, -1, wide, capacity) != 0;
}

void PrintVersionWords(const char* key, DWORD high, DWORD low) {
  printf("%s=%u.%u.%u.%u\n", key, static_cast<unsigned>(HIWORD(high)),
         static_cast<unsigned>(LOWORD(high)), static_cast<unsigned>(HIWORD(low)),
         static_cast<unsigned>(LOWORD(low)));
}

void PrintFixedPart(const void* record) {
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT size = 0;
  if (!VerQueryValueW(record, L"\\", reinterpret_cast<void**>(&fixed), &size) ||
      size < sizeof(VS_FIXEDFILEINFO))
    return;
  PrintVersionWords("FILEVERSION", fixed->dwFileVersionMS, fixed->dwFileVersionLS);
  PrintVersionWords("PRODUCTVERSION", fixed->dwProductVersionMS, fixed->dwProductVersionLS);
}

// Returns the first language and code page pair as the 8 hex digits that name
// its string table, or false when the record lists none.
bool PrintTranslations(const void* record, wchar_t* firstTable) {
  WORD* pairs = nullptr;
  UINT size = 0;
  if (!VerQueryValueW(record, L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&pairs),
                      &size) ||
      size < 2 * sizeof(WORD))
    return false;
  for (UINT i = 0; i + 1 < size / sizeof(WORD); i += 2)
    printf("Translation=%04x%04x\n", static_cast<unsigned>(pairs[i]),
           static_cast<unsigned>(pairs[i + 1]));
  swprintf(firstTable, 9, L"%04x%04x", static_cast<unsigned>(pairs[0]),
           static_cast<unsigned>(pairs[1]));
  return true;
}

void PrintString(const void* record, const wchar_t* table, const wchar_t* name) {
  wchar_t query[256];
  swprintf(query, 256, L"\\StringFileInfo\\%ls\\%ls", table, name);
  wchar_t* value = nullptr;
  UINT length = 0;
  if (!VerQueryValueW(record, query, reinterpret_cast<void**>(&value), &length))
    return;
  PrintUtf8(name);
  fputc('=', stdout);
  // An empty entry comes back with length 0 and may point at no text at all.
  if (length > 0)
    PrintUtf8(value);
  fputc('\n', stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fputs("usage: versioninfo EXE [NAME...]\n", stderr);
    return 1;
  }
  // Binary mode: the lines are compared as written, without CR LF.
  _setmode(_fileno(stdout), _O_BINARY);

  wchar_t exe[MAX_PATH];
  if (!Widen(argv[1], exe, MAX_PATH)) {
    fputs("versioninfo: path too long\n", stderr);
    return 1;
  }
  DWORD ignored = 0;
  DWORD size = GetFileVersionInfoSizeW(exe, &ignored);
  if (size == 0) {
    fprintf(stderr, "versioninfo: no version record: error %lu\n", GetLastError());
    return 2;
  }
  void* record = malloc(size);
  if (record == nullptr || !GetFileVersionInfoW(exe, 0, size, record)) {
    fprintf(stderr, "versioninfo: cannot read version record: error %lu\n", GetLastError());
    return 2;
  }

  PrintFixedPart(record);
  wchar_t table[9];
  if (PrintTranslations(record, table)) {
    if (argc > 2) {
      for (int i = 2; i < argc; ++i) {
        wchar_t name[128];
        if (Widen(argv[i], name, 128))
          PrintString(record, table, name);
      }
    } else {
      for (const wchar_t* name : kDefaultNames)
        PrintString(record, table, name);
    }
  }
  free(record);
  return 0;
}
