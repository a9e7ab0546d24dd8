// Loaded with `node --import` before a test server: every server of the process listens on
// 127.0.0.1 only (the server itself has no host option), and the port it got is written to the
// file named by BRENVIK_PORT_FILE.
import fs from "node:fs";
import net from "node:net";

const listen = net.Server.prototype.listen;
net.Server.prototype.listen = function (...args) {
  const port = args[0];
  if (typeof port !== "number" && !(typeof port === "string" && /^\d+$/.test(port)))
    return listen.apply(this, args);
  const file = process.env.BRENVIK_PORT_FILE;
  if (file)
    this.once("listening", () => {
      fs.writeFileSync(file + ".tmp", String(this.address().port));
      fs.renameSync(file + ".tmp", file);
    });
  const callbacks = args.filter((a) => typeof a === "function");
  return listen.call(this, Number(port), "127.0.0.1", ...callbacks);
};
