// SPDX-License-Identifier: MIT
// The program's fixed texts. The usage and licensing texts end the process
// with exit code 1; --help and --version, which were asked for, with 0.
#pragma once

[[noreturn]] void ShowUsage();
[[noreturn]] void ShowLicence();

// The whole usage text on standard output, the rows that ShowUsage sends to
// the console device included, so that `flagdir --help | less` shows all.
[[noreturn]] void ShowHelp();

// "flagdir 1.04" and the build line, on standard output.
[[noreturn]] void ShowVersion();
