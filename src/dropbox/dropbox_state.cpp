#include "dropbox/dropbox_state.h"

namespace zub::dropbox {

DropboxState gDropboxState;

}  // namespace zub::dropbox
