// The UDP side of one client QUIC connection: a socket bound to the unspecified address of the
// relay's family, read in batches of packets per system call (recvmmsg) into buffers that are
// kept, and written one packet at a time from one send buffer. Private to the QUIC transport.
//
// Thread rules: used on the connection's strand only.
#pragma once

#include <sys/socket.h>

#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/result.hpp"

namespace depthscope::quic_transport {

class UdpPort {
 public:
  // UDP datagrams taken from the socket per system call.
  static constexpr std::size_t kReadBatch = 32;
  // Large enough for any UDP payload.
  static constexpr std::size_t kPacketBufferBytes = 65536;

  explicit UdpPort(const boost::asio::any_io_executor& ex) : socket_(ex) {}

  // Opens the socket for `remote`'s family, binds it to the unspecified address and makes it
  // non-blocking, or the reason it could not.
  core::Result<void> open(const boost::asio::ip::udp::endpoint& remote);

  boost::asio::ip::udp::socket& socket() { return socket_; }
  const boost::asio::ip::udp::endpoint& local() const { return local_; }
  const boost::asio::ip::udp::endpoint& remote() const { return remote_; }

  // Reads up to kReadBatch packets without waiting: how many were read, or -errno.
  int receive_batch();

  // Packet `i` of the last batch and its sender; false (nothing to hand on) when it did not come
  // from the remote.
  bool packet(std::size_t i, boost::asio::ip::udp::endpoint& from,
              std::span<const std::uint8_t>& data) const;

  // A buffer for one packet to send.
  std::span<std::uint8_t> send_buffer() { return tx_; }

  // Sends one packet to the remote. A full socket buffer drops it; QUIC's loss recovery sends it
  // again.
  void send(const std::uint8_t* data, std::size_t n);

  void close();

 private:
  boost::asio::ip::udp::socket socket_;
  boost::asio::ip::udp::endpoint local_;
  boost::asio::ip::udp::endpoint remote_;
  // Receive buffers for one recvmmsg call: kReadBatch packets of up to kPacketBufferBytes each.
  // Default-initialised, so the pages that large packets never reach cost no memory.
  std::unique_ptr<std::uint8_t[]> rx_slab_{new std::uint8_t[kReadBatch * kPacketBufferBytes]};
  std::array<mmsghdr, kReadBatch> rx_msgs_{};
  std::array<iovec, kReadBatch> rx_iov_{};
  std::array<sockaddr_storage, kReadBatch> rx_from_{};
  std::vector<std::uint8_t> tx_ = std::vector<std::uint8_t>(kPacketBufferBytes);
};

}  // namespace depthscope::quic_transport
