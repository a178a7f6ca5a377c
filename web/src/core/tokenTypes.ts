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

export type TokenizerReply =
  | { type: "ready" }
  | { type: "tokens"; id: string; tokens: Token[] }
  | { type: "error"; id?: string; error: string };
