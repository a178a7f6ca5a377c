/** One token of the IPADIC analysis, passed on unchanged from the analyser. */
export interface Token {
  word_id: number;
  word_type: "KNOWN" | "UNKNOWN";
  word_position: number;
  surface_form: string;
  pos: string;
  pos_detail_1: string;
  pos_detail_2: string;
  pos_detail_3: string;
  conjugated_type: string;
  conjugated_form: string;
  basic_form: string;
  reading?: string;
  pronunciation?: string;
}

export interface TokenizeRequest {
  id: string;
  text: string;
}

/**
 * A dictionary file the window fetched for the shared worker, whose own loads cannot reach the
 * application's scheme (the scheme's handler serves pages, and a shared worker belongs to none).
 */
export interface FileReply {
  type: "file";
  id: string;
  bytes?: ArrayBuffer;
  error?: string;
}

/** What a window sends the worker: tokenize requests, the files it was asked for, and the
 * signal to start building the dictionary. */
export type TokenizerRequest = TokenizeRequest | FileReply | { type: "start" };

export type TokenizerReply =
  | { type: "ready" }
  | { type: "fetch"; id: string; url: string }
  | { type: "tokens"; id: string; tokens: Token[] }
  | { type: "error"; id?: string; error: string };
