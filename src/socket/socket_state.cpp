#include "socket/socket_state.h"

namespace zub::socket {

SocketState gSocketState;

}  // namespace zub::socket
