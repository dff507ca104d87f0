// Talks to the application's MCP endpoint with the official TypeScript SDK client:
// node sdk_client.mjs URL TOKEN SONG_ID. Prints "ok" and exits 0 when every check held.
import assert from "node:assert/strict";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const [url, token, songId] = process.argv.slice(2);
const transport = new StreamableHTTPClientTransport(new URL(url), {
  requestInit: { headers: { Authorization: `Bearer ${token}` } },
});
const client = new Client({ name: "norvane-test", version: "1.0.0" });
await client.connect(transport);

assert.equal(transport.protocolVersion, "2025-11-25");
const info = client.getServerVersion();
assert.equal(info.name, "norvane");
assert.equal(info.title, "norvane");
assert.deepEqual(client.getServerCapabilities(), { tools: {} });
assert.equal(client.getInstructions().length, 448);
assert.ok(transport.sessionId);

const { tools, nextCursor } = await client.listTools();
assert.equal(nextCursor, undefined);
assert.deepEqual(tools.map((t) => t.name), [
  "list_songs", "get_song", "rename_song", "delete_song", "import_url", "import_file", "export_midi",
  "get_notes", "edit_notes", "undo_edit", "redo_edit", "player_load", "player_state", "player_play",
  "player_pause", "player_seek", "player_set_speed", "player_set_wait",
]);

const listed = await client.callTool({ name: "list_songs", arguments: {} });
assert.equal(listed.isError, false);
assert.equal(listed.content.length, 1);
assert.ok(listed.content[0].text.startsWith('[\n  {\n    "audioPath": null,'), listed.content[0].text);
assert.equal(JSON.parse(listed.content[0].text)[0].id, songId);

const notes = await client.callTool({ name: "get_notes", arguments: { id: songId } });
assert.equal(notes.isError, false);
assert.ok(notes.content[0].text.startsWith("Etude: 2 notes over "), notes.content[0].text);

const failed = await client.callTool({ name: "get_song", arguments: { id: "nope" } });
assert.equal(failed.isError, true);
assert.equal(failed.content[0].text, "no song with id nope");

await assert.rejects(client.callTool({ name: "nope", arguments: {} }), /no tool named nope/);

await transport.terminateSession();
await client.close();
console.log("ok");
