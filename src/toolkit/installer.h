// First-use installs of client libraries with the running interpreter's package installer.
#pragma once

#include <string>

namespace vesk {

// Prints `notice`, then runs [sys.executable, "-m", "pip", "install", requirement] through
// subprocess.run with check=True and capture_output=True: no shell, the installer's output is
// kept out of the console, and a non-zero exit raises CalledProcessError.
void pip_install(const std::string& notice, const char* requirement);

}  // namespace vesk
