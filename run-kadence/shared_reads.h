// A filesystem handle that reads each file once; the two release readers share it at start-up.
#ifndef KADENCE_RUN_KADENCE_SHARED_READS_H_
#define KADENCE_RUN_KADENCE_SHARED_READS_H_

#include "utils/fs.h"

namespace kadence {

/// An AppFs over `base` that reads each file once. A later open of a path replays what was read
/// from it before (the same bytes, then the same end of file or read error) and reads on from
/// the file only past the point where the earlier readers stopped; an open that failed fails
/// again with the same error. A readFile result is kept and handed out again the same way;
/// existence checks go to `base` every time.
AppFs SharedReads(AppFs base);

}  // namespace kadence

#endif  // KADENCE_RUN_KADENCE_SHARED_READS_H_
