// A transport that passes every call on to another one and writes what
// happened into a trace: the same lines for a real board and the emulated
// one, so that a failing run on a user's board can be read beside an
// emulated run of the same command.
//
// Line format: `key=value` items separated by spaces, as the emulated board's
// `trace=` file writes them; each line starts with `board=`, the channel's
// serial number as the scan lists it (serial and channel letter; `-` for a
// scan). Times (`start=`, `end=`, `time=`) are nanoseconds since the tracing
// transport was made, on the transport's clock: the emulated board's virtual
// clock, or the host's steady clock for real boards. Bytes are hexadecimal
// without separators.
//
//   TraceLevel::Commands (-v):
//     board=- scan result=ok channels=N start=T end=T
//     board=B listed chip=ft2232h interface=A vendor=0x0403 product=0x6010
//         location=0x0011 access=ok name="..."
//     board=B open result=ok start=T end=T
//     board=B opcode=0x9F address=- length=3 in=202015 start=T end=T
//         one per chip-select cycle of the board's flash (chip select on
//         ADBUS3), with the fields of the emulated board's trace; `in=` is
//         what the flash sent back after the command's header (`-` for
//         nothing; beyond 20 bytes the first 16, `...` and the last 4), and
//         `lost=yes` follows when some of it never arrived; start and end
//         are those of the calls that lowered and raised chip select
//     board=B write|read|latency|bitmode|purge ... result=gone ...
//         a call on the link that failed or moved fewer bytes than asked
//     board=B closed writes=N reads=N driven=0x00 time=T
//         the link let go, and the low pins the host still drove then
//   TraceLevel::Bytes (-vv), besides:
//     board=B write length=N out=HEX result=ok moved=N start=T end=T
//     board=B read length=N result=ok moved=N in=HEX start=T end=T
//     board=B latency ms=N result=ok start=T end=T
//     board=B bitmode mask=0x00 mode=0x02 result=ok start=T end=T
//     board=B purge result=ok start=T end=T
//     board=B platform=ftdi_write_data returned=N time=T [message="..."]
//         every call the transport made into its platform library
//
// `result=` is ok, permission-denied, busy, gone or other.
#pragma once

#include "tracelog.h"
#include "transport.h"

#include <memory>

namespace quorbel::spi {

// Traces the calls on `inner` and on the links it opens into `log`, at the
// log's level. Each link traces its own channel: links of several boards, in
// as many threads, write into one log, every line tagged with its board.
[[nodiscard]] std::unique_ptr<Transport> makeTracingTransport(std::unique_ptr<Transport> inner,
                                                              std::shared_ptr<TraceLog> log);

}  // namespace quorbel::spi
