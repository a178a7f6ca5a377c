/** GET with the body as raw bytes; a status of 0 counts as success (non-HTTP schemes). */
export function xhrBytes(url: string): Promise<ArrayBuffer> {
  return new Promise((resolve, reject) => {
    const xhr = new XMLHttpRequest();
    xhr.open("GET", url, true);
    xhr.responseType = "arraybuffer";
    xhr.onload = () => {
      if (xhr.status > 0 && xhr.status !== 200) {
        reject(new Error(`HTTP ${xhr.status} ${xhr.statusText}`.trim()));
        return;
      }
      resolve(xhr.response as ArrayBuffer);
    };
    xhr.onerror = () => reject(new Error("network error"));
    xhr.send();
  });
}
