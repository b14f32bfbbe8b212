#include "relay/quic/quic_udp.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>
#include <cerrno>
#include <cstring>

namespace depthscope::quic_transport {

namespace asio = boost::asio;
using udp = asio::ip::udp;

namespace {

// Asked of the kernel for the socket's receive buffer.
constexpr int kSocketReceiveBufferBytes = 4 << 20;

}  // namespace

core::Result<void> UdpPort::open(const udp::endpoint& remote) {
  remote_ = remote;
  boost::system::error_code ec;
  socket_.open(remote.protocol(), ec);
  if (ec) return core::fail("cannot open a UDP socket: " + ec.message());
  const udp::endpoint any(remote.address().is_v6() ? udp::endpoint(udp::v6(), 0)
                                                   : udp::endpoint(udp::v4(), 0));
  socket_.bind(any, ec);
  if (ec) return core::fail("cannot bind a UDP socket: " + ec.message());
  socket_.non_blocking(true, ec);
  if (ec) return core::fail("cannot set up the UDP socket: " + ec.message());
  // A receive buffer that holds a burst of the relay's packets while the task is busy: with the
  // system's default (about 200 KiB) a short stall drops packets, which the relay's congestion
  // control takes for congestion. The kernel caps the size at its own limit; failing is harmless.
  boost::system::error_code ignored;
  socket_.set_option(asio::socket_base::receive_buffer_size(kSocketReceiveBufferBytes), ignored);
  local_ = socket_.local_endpoint(ec);
  if (ec) return core::fail("cannot set up the UDP socket: " + ec.message());
  return core::ok();
}

int UdpPort::receive_batch() {
  for (std::size_t i = 0; i < kReadBatch; ++i) {
    rx_iov_[i].iov_base = rx_slab_.get() + i * kPacketBufferBytes;
    rx_iov_[i].iov_len = kPacketBufferBytes;
    msghdr& h = rx_msgs_[i].msg_hdr;
    h = msghdr{};
    h.msg_name = &rx_from_[i];
    h.msg_namelen = sizeof(sockaddr_storage);
    h.msg_iov = &rx_iov_[i];
    h.msg_iovlen = 1;
  }
  const int got =
      ::recvmmsg(socket_.native_handle(), rx_msgs_.data(), kReadBatch, MSG_DONTWAIT, nullptr);
  return got < 0 ? -errno : got;
}

bool UdpPort::packet(std::size_t i, udp::endpoint& from,
                     std::span<const std::uint8_t>& data) const {
  const socklen_t from_len = rx_msgs_[i].msg_hdr.msg_namelen;
  if (from_len > from.capacity()) return false;
  std::memcpy(from.data(), &rx_from_[i], from_len);
  from.resize(from_len);
  if (from != remote_) return false;  // not from the relay
  data =
      std::span<const std::uint8_t>(rx_slab_.get() + i * kPacketBufferBytes, rx_msgs_[i].msg_len);
  return true;
}

void UdpPort::send(const std::uint8_t* data, std::size_t n) {
  boost::system::error_code ec;
  socket_.send_to(asio::buffer(data, n), remote_, 0, ec);
}

void UdpPort::close() {
  boost::system::error_code ignored;
  socket_.close(ignored);
}

}  // namespace depthscope::quic_transport
