#pragma once
// Pseudo-terminals of the test's own (private_terminals.cpp, linked into every test binary):
// as root, the binary runs from before main in a mount namespace with a devpts instance of its
// own, so that no process outside the test can open the terminals it makes.

#include <string>

namespace quarno::test {

// Why the test's terminals are the machine's ("not root", a refused mount), or "".
extern const std::string privateTerminalsUnavailable;

}  // namespace quarno::test
