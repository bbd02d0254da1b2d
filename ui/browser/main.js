// Entry script of the UI. korvane writes the ports it chose into the two fields below at every
// start, so keep each field on the form name:number with nothing between the colon and the digits.
import { start } from "/js/app.js";

const settings = {
  server_port:7777,
  proxy_server_port:7779,
};

start(settings);
