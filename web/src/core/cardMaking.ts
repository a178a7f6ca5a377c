// Turning the current capture into a card. The card store is not in this build yet, so the
// call refuses with a reason that the callers write to the console.

export interface AddCardInput {
  word: string;
  sentence: string;
  reading?: string;
  definition?: string;
  pitchNum?: number | string | null;
  pitchPattern?: string | null;
}

export async function addCardFromCapture(_input: AddCardInput): Promise<string> {
  throw new Error("card making is not available in this build yet");
}
