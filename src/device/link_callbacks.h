// The libuv side of one device link: connect, login, read, write, close and
// reconnect with back-off, the 1 s link timer, and pausing reads while the
// link's share of the received-frame queue is full.
//
// Loop thread only, except safe_send_binary_data. Other threads reach a link
// through ClientManager::port() (the hand-over, link_handover.h).
#pragma once

#include <uv.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "device/link_owner.h"

struct ClientContext;

// Reconnect delay after `attempts` closes since the last good connect:
// 20 s, 40 s, then 60 s.
std::uint64_t reconnect_delay_ms(int attempts);

// The driver the registry opens and closes links with.
LinkDriver& uv_link_driver();

// Libuv callbacks. None lets an exception escape: each catches, prints the
// device id and the text, and leaves the link closed or closing.
void try_reconnect(uv_timer_t* timer);
void on_connect(uv_connect_t* req, int status);
void on_read(uv_stream_t* stream, ssize_t nread, const uv_buf_t* buf);
void alloc_buffer(uv_handle_t* handle, size_t suggested, uv_buf_t* buf);
void on_write(uv_write_t* req, int status);
void on_close(uv_handle_t* handle);

// Any thread: the frame leaves on the loop thread (dropped when the link is
// not connected by then).
void safe_send_binary_data(ClientContext* ctx, std::vector<unsigned char> frame);
// Writes a copy at once when connected.
void send_binary_data(ClientContext* ctx, const unsigned char* bytes, std::size_t len);
// Starts writing the frame when the link is connected; the write owns the
// bytes until on_write. A frame for a link that is not connected is dropped.
void write_frame(ClientContext* ctx, std::vector<unsigned char> frame);
// The restart asked for by restart_device: close, then reconnect at once.
void restart_link(ClientContext* ctx);
// Closes the link's socket (on_close follows) unless it is closing already.
void close_tcp(ClientContext* ctx);
// The decoder made room in the link's share: queue the held frames and, when
// all went in, read again.
void resume_reading(ClientContext* ctx);
