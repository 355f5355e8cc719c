// The libuv side of the device links: connect, login, read, write, close and
// reconnect with back-off, the 1 s link timer, the connection monitor, and
// the hand-over through which other threads send frames and restart links.
//
// Only the loop thread calls into libuv. Other threads reach a link through
// ClientManager::port(), which while a loop runs is the hand-over queue: a
// mutex-guarded queue of jobs drained by the loop after an async wake-up.
#pragma once

#include <uv.h>

#include <cstddef>
#include <cstdint>
#include <vector>

struct ClientContext;

// The loop of the running links, null while none runs.
extern uv_loop_t* global_loop;

// Most jobs (frames to send, links to restart) the hand-over holds; far above
// what hundreds of links produce between two loop turns. A job that finds it
// full is dropped with a console line naming the device.
inline constexpr std::size_t kMaxHandoverJobs = 16384;

// Reconnect delay after `attempts` closes since the last good connect:
// 20 s, 40 s, then 60 s.
std::uint64_t reconnect_delay_ms(int attempts);

// Libuv callbacks (loop thread). None lets an exception escape: each catches,
// prints the device id and the text, and leaves the link closed or closing.
void try_reconnect(uv_timer_t* timer);
void on_connect(uv_connect_t* req, int status);
void on_read(uv_stream_t* stream, ssize_t nread, const uv_buf_t* buf);
void alloc_buffer(uv_handle_t* handle, size_t suggested, uv_buf_t* buf);
void on_write(uv_write_t* req, int status);
void on_close(uv_handle_t* handle);
void monitor_connections(uv_timer_t* timer);
void close_walk_cb(uv_handle_t* handle, void* arg);

// Any thread: the frame leaves on the loop thread (dropped when the link is
// not connected by then).
void safe_send_binary_data(ClientContext* ctx, std::vector<unsigned char> frame);
// Loop thread: writes a copy at once when connected.
void send_binary_data(ClientContext* ctx, const unsigned char* bytes, std::size_t len);
// Loop thread: the restart asked for by restart_device.
void restart_link(ClientContext* ctx);
