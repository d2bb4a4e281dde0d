// Connections over TLS: the sessions instantiated for Beast's TLS stream.
#include "core/net/httpd/session.hpp"

namespace httpd::detail {

void start_tls(ServerImpl& server, tcp::socket socket, ConnSlot slot, std::string remote) {
    using Stream = beast::ssl_stream<beast::tcp_stream>;
    std::make_shared<Session<Stream>>(server, Stream(std::move(socket), *server.ssl), std::move(slot),
                                      std::move(remote), true)
        ->run();
}

}  // namespace httpd::detail
