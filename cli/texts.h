// The program's two fixed texts. Both end the process with exit code 1.
#pragma once

[[noreturn]] void ShowUsage();
[[noreturn]] void ShowLicence();
