// Exec over the streaming protocols kubectl speaks: the command's result goes
// back on the channels the client opened, its exit status (or why it could not
// start) on the error channel.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "pkg/text/error.h"
#include "sim/apiserver/http.h"
#include "sim/apiserver/pod_subresources.h"

namespace sim::api {

// Answers the upgrade request `in` on `stream` and streams `answer`; the
// connection is finished afterwards either way.
[[nodiscard]] text::Error StreamExec(boost::asio::io_context& ioc, boost::beast::tcp_stream& stream,
                                     const HttpRequest& in, const ExecAnswer& answer);

}  // namespace sim::api
