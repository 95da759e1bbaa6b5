// A stand-in for the relay on https://api.qelvix.com: records the method,
// path and Authorization header of every request, one JSON line each, and
// answers POST /v1/responses with a short event stream of one reply.
// Usage: node relay.js CERT KEY LOG   (listens on 127.0.0.1:443)
"use strict";
const https = require("https");
const fs = require("fs");

const [cert, key, log] = process.argv.slice(2);
const response = (status, output) => ({id: "resp_ci", object: "response", status, output});
const message = {
  type: "message", id: "msg_ci", role: "assistant", status: "completed",
  content: [{type: "output_text", text: "ok", annotations: []}],
};
const events = [
  {type: "response.created", response: response("in_progress", [])},
  {type: "response.output_item.done", output_index: 0, item: message},
  {
    type: "response.completed",
    response: {
      ...response("completed", [message]),
      usage: {
        input_tokens: 1, output_tokens: 1, total_tokens: 2,
        input_tokens_details: {cached_tokens: 0}, output_tokens_details: {reasoning_tokens: 0},
      },
    },
  },
];

https.createServer({cert: fs.readFileSync(cert), key: fs.readFileSync(key)}, (req, res) => {
  req.resume();
  req.on("end", () => {
    const seen = {method: req.method, path: req.url, authorization: req.headers.authorization ?? null};
    fs.appendFileSync(log, JSON.stringify(seen) + "\n");
    if (req.method === "POST" && req.url === "/v1/responses") {
      res.writeHead(200, {"content-type": "text/event-stream"});
      for (const e of events) res.write(`event: ${e.type}\ndata: ${JSON.stringify(e)}\n\n`);
      res.end();
      return;
    }
    res.writeHead(404, {"content-type": "application/json"});
    res.end("{}");
  });
}).listen(443, "127.0.0.1", () => fs.writeFileSync(log + ".ready", ""));
