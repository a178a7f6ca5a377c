// The shell's SQL plugin as the pages see it, over a real SQLite (sql.js) holding the card
// database's real migration text, read from the back-end source. It keeps the plugin's rules
// that the card layer leans on: "$N" takes the N-th value in every statement of a call,
// foreign keys are enforced, and a call of several statements is one transaction that either
// takes effect whole or not at all.
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { resolve } from "node:path";
import initSqlJs, { type Database, type SqlValue } from "sql.js";
import type { IpcMock } from "./ipcMock";

const require = createRequire(import.meta.url);

export function initialSchemaSql(): string {
  const header = readFileSync(resolve(__dirname, "../../src/sqlplugin/sql_plugin.hpp"), "utf8");
  const m = /kInitialSchemaSql = R"sql\(([\s\S]*?)\)sql"/.exec(header);
  if (!m) throw new Error("migration text not found in sql_plugin.hpp");
  return m[1];
}

let sqlJs: Awaited<ReturnType<typeof initSqlJs>> | null = null;

export async function openCardDatabase(): Promise<Database> {
  if (!sqlJs) {
    const wasmBinary = readFileSync(require.resolve("sql.js/dist/sql-wasm.wasm"));
    sqlJs = await initSqlJs({ wasmBinary: wasmBinary.buffer.slice(wasmBinary.byteOffset, wasmBinary.byteOffset + wasmBinary.byteLength) as ArrayBuffer });
  }
  const db = new sqlJs.Database();
  db.exec("PRAGMA foreign_keys = ON");
  db.exec(initialSchemaSql());
  return db;
}

function bindable(values: unknown[]): Record<string, SqlValue> {
  const named: Record<string, SqlValue> = {};
  values.forEach((v, i) => {
    let b: SqlValue;
    if (v === null || v === undefined) b = null;
    else if (typeof v === "boolean") b = v ? 1 : 0;
    else if (typeof v === "number" || typeof v === "string") b = v;
    else b = JSON.stringify(v);
    named["$" + (i + 1)] = b;
  });
  return named;
}

// The plugin writes a BLOB into its JSON reply as the list of its bytes.
function asPluginRow(row: Record<string, SqlValue>): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const [k, v] of Object.entries(row)) out[k] = v instanceof Uint8Array ? Array.from(v) : v;
  return out;
}

function run(db: Database, query: string, values: unknown[], collect: boolean) {
  const rows: Array<Record<string, unknown>> = [];
  // The iterator frees each statement as it moves to the next, so count them on a first pass.
  let several = false;
  {
    let n = 0;
    for (const _ of db.iterateStatements(query)) n++;
    several = n > 1;
  }
  const before = db.exec("SELECT total_changes() AS n")[0].values[0][0] as number;
  if (several) db.exec("BEGIN IMMEDIATE");
  try {
    for (const st of db.iterateStatements(query)) {
      try {
        st.bind(bindable(values));
        while (st.step()) if (collect) rows.push(asPluginRow(st.getAsObject()));
      } finally {
        st.free();
      }
    }
    if (several) db.exec("COMMIT");
  } catch (e) {
    if (several) db.exec("ROLLBACK");
    throw new Error("error returned from database: " + (e instanceof Error ? e.message : String(e)));
  }
  const after = db.exec("SELECT total_changes() AS n")[0].values[0][0] as number;
  return collect ? rows : [after - before, 0];
}

export interface SqlFixture {
  db: Database;
  /** Statements the page ran, in order, with their values. */
  statements: Array<{ query: string; values: unknown[] }>;
  loads: number;
}

export async function installSqlPlugin(ipc: IpcMock, url = "sqlite:quorvilanth.db"): Promise<SqlFixture> {
  const fixture: SqlFixture = { db: await openCardDatabase(), statements: [], loads: 0 };
  const check = (a: Record<string, unknown>) => {
    if (a.db !== url) throw new Error(`database ${String(a.db)} not loaded`);
    fixture.statements.push({ query: String(a.query), values: (a.values as unknown[]) ?? [] });
  };
  ipc.handle("plugin:sql|load", (a) => {
    fixture.loads++;
    return a.db;
  });
  ipc.handle("plugin:sql|execute", (a) => {
    check(a);
    return run(fixture.db, String(a.query), (a.values as unknown[]) ?? [], false);
  });
  ipc.handle("plugin:sql|select", (a) => {
    check(a);
    return run(fixture.db, String(a.query), (a.values as unknown[]) ?? [], true);
  });
  return fixture;
}

/** Rows of a query made by the test itself, as objects. */
export function rowsOf(db: Database, query: string, params: SqlValue[] = []): Array<Record<string, SqlValue>> {
  const st = db.prepare(query);
  const out: Array<Record<string, SqlValue>> = [];
  try {
    st.bind(params);
    while (st.step()) out.push(st.getAsObject());
  } finally {
    st.free();
  }
  return out;
}
