/*
 * Streams a file's whole buffer into memory, so no line or size handling is needed.
 */
#include "test/support/files.h"

#include <fstream>
#include <sstream>

namespace test_support {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

}  // namespace test_support
