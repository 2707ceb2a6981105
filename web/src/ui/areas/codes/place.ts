// The list address the code pages' back links return to.
let listPlace = "/codigos";

export function rememberListPlace(place: string): void {
  listPlace = place.startsWith("/codigos") ? place : "/codigos";
}

export function listReturnPath(): string {
  return listPlace;
}
