// The analyser's own modules, used directly so that the worker controls how the dictionary
// files are fetched and unzipped.
declare module "kuromoji/src/dict/DynamicDictionaries.js" {
  class DynamicDictionaries {
    loadTrie(base: Int32Array, check: Int32Array): DynamicDictionaries;
    loadTokenInfoDictionaries(tokenInfo: Uint8Array, pos: Uint8Array, targetMap: Uint8Array): DynamicDictionaries;
    loadConnectionCosts(cc: Int16Array): DynamicDictionaries;
    loadUnknownDictionaries(
      unk: Uint8Array,
      unkPos: Uint8Array,
      unkMap: Uint8Array,
      catMap: Uint8Array,
      compatCatMap: Uint32Array,
      invokeDef: Uint8Array,
    ): DynamicDictionaries;
  }
  export default DynamicDictionaries;
}

declare module "kuromoji/src/Tokenizer.js" {
  import type DynamicDictionaries from "kuromoji/src/dict/DynamicDictionaries.js";
  class Tokenizer {
    constructor(dic: DynamicDictionaries);
    tokenize(text: string): import("../core/tokenTypes").Token[];
  }
  export default Tokenizer;
}
