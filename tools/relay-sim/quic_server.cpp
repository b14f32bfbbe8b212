#include "quic_server.hpp"

#include <memory>
#include <utility>

#include "quic_endpoint.hpp"
#include "quic_script.hpp"

namespace depthscope::relay_sim {

QuicServer::QuicServer(boost::asio::io_context& ctx, QuicServerConfig config)
    : impl_(
          std::make_shared<Impl>(ctx, std::move(config),
                                 [](Impl& server, std::uint64_t id) -> std::shared_ptr<ServerConn> {
                                   return std::make_shared<RelayConn>(server, id);
                                 })) {
  impl_->open();
}

QuicServer::~QuicServer() { impl_->shut_down(); }

std::uint16_t QuicServer::port() const { return impl_->bound_port; }

void QuicServer::set_script(QuicScript script) { impl_->set_script(std::move(script)); }

void QuicServer::close_all(std::uint64_t code, std::string reason) {
  impl_->close_all(code, std::move(reason));
}

}  // namespace depthscope::relay_sim
