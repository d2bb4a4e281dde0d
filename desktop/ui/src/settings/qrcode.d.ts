// The part of the QR encoder's interface the pairing panel uses: the symbol's module matrix.
declare module "qrcode" {
  type Modules = { size: number; data: Uint8Array; get(row: number, col: number): number };
  const QRCode: { create(text: string, options?: { errorCorrectionLevel?: "L" | "M" | "Q" | "H" }): { modules: Modules } };
  export default QRCode;
}
