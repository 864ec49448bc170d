// The text of LMDB's result codes.
#include "lmdb_env.hpp"

#include "tidemark/os_error.hpp"

namespace tidemark::translator {

std::string lmdb_error_text(int rc) {
  // LMDB passes operating-system errors through as positive errno values and
  // numbers its own below zero.
  if (rc > 0) return os_error_text(rc);
  return mdb_strerror(rc);
}

}  // namespace tidemark::translator
