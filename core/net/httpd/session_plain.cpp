// Connections over plain TCP: the sessions instantiated for Beast's TCP stream.
#include "core/net/httpd/session.hpp"

namespace httpd::detail {

void start_plain(ServerImpl& server, tcp::socket socket, ConnSlot slot, std::string remote) {
    std::make_shared<Session<beast::tcp_stream>>(server, beast::tcp_stream(std::move(socket)), std::move(slot),
                                                 std::move(remote), false)
        ->run();
}

}  // namespace httpd::detail
